// H.225.0 call signalling messages in aligned PER. Each Code template follows
// its type in H323-MESSAGES.asn component by component; `add` arrays list the
// extension additions in their order, with those we do not keep as false.
#include "h225.h"
#include "h225code.h"

namespace H225 {

using PER::Decoder;

// Codes a value of any type that has a Code template.
inline constexpr auto Item = [](auto& c, auto& v) { return Code(c, v); };

namespace {

// Thirteen permitted characters, which PER packs into 4 bits each. Only a character's position
// within the set travels, so the set has to match the one in the ASN.1 on both sides.
const PER::Alphabet& DigitsAlphabet()
{
  static const PER::Alphabet alphabet("0123456789#*,");
  return alphabet;
}

template <class C>
bool SetFlag(C&, bool present, bool& flag)
{
  // When encoding, present was itself taken from the flag, and Encode has cast away the const of
  // its argument, so the flag must not be written in that direction.
  if constexpr (C::IsDecoder)
    flag = present;
  return true;
}

// A NULL OPTIONAL kept as a flag: present in the preamble or bitmap only.
template <class C>
bool NullFlag(C& c, bool present, bool& flag, bool isAddition)
{
  SetFlag(c, present, flag);
  // A root NULL takes no bits of its own, as its preamble bit already says everything. An
  // extension addition always has an open type around it, even for NULL, so there is still
  // something to write or to consume.
  return isAddition ? PER::NullAddition(c, present) : true;
}

}  // namespace

// Declared ahead because the walkers below are ordinary functions that call these on a Decoder
// before the definitions come.
template <class C> bool Code(C& c, NonStandardParameter& v);
template <class C> bool Code(C& c, AliasAddress& v);

// ---- Walkers for root components we read and drop (decoding only) ----

namespace {

using Walk = bool (*)(Decoder&);

bool WalkSequenceOf(Decoder& d, Walk walk)
{
  // PER gives root components no overall length, so dropping a list means decoding its elements
  // one after the other just to move the read position. A count of zero succeeds without calling
  // walk.
  size_t n = 0;
  if (!d.Length(n, 0, PER::Unbounded))
    return false;
  for (size_t i = 0; i < n; ++i)
    if (!walk(d))
      return false;
  return true;
}

bool WalkNonStandardParameter(Decoder& d)
{
  // Decoded into a local that is thrown away; only the advance of the read position counts.
  NonStandardParameter v;
  return Code(d, v);
}

// H.235 NonStandardParameter: OBJECT IDENTIFIER and OCTET STRING.
bool WalkH235NonStandard(Decoder& d)
{
  PER::ObjectIdentifier oid;
  std::vector<uint8_t> data;
  return d.ObjectId(oid) && d.OctetString(data);
}

bool WalkParams(Decoder& d)
{
  bool ext = false;
  bool opt[2] = {};
  int64_t ranInt = 0;
  std::array<uint8_t, 8> iv8{};
  // Two optional components: an unconstrained integer and an octet string. Passing a std::array
  // rather than a vector makes the latter a fixed size of 8 octets, which PER codes without a
  // length.
  return d.Preamble(true, ext, opt, 2) && (!opt[0] || d.Unconstrained(ranInt)) &&
         (!opt[1] || d.OctetString(iv8)) && PER::Extensions(d, ext);
}

// HASHED{}, ENCRYPTED{} and SIGNED{} of H.235.
bool WalkHashed(Decoder& d)
{
  PER::ObjectIdentifier oid;
  PER::BitString hash;
  return d.ObjectId(oid) && WalkParams(d) && d.Bits(hash);
}

bool WalkEncrypted(Decoder& d)
{
  PER::ObjectIdentifier oid;
  std::vector<uint8_t> data;
  return d.ObjectId(oid) && WalkParams(d) && d.OctetString(data);
}

bool WalkSigned(Decoder& d)
{
  PER::ObjectIdentifier oid;
  PER::BitString signature;
  // The signed content travels as an open type, whose length allows stepping over it without
  // knowing what is inside. The algorithm identifier, its parameters and the signature follow
  // outside that wrapper and have to be decoded to get past them.
  return d.SkipOpenType() && d.ObjectId(oid) && WalkParams(d) && d.Bits(signature);
}

bool WalkClearToken(Decoder& d)
{
  PER::Nested<Decoder> nested(d);
  if (!nested)
    return false;
  bool ext = false;
  // One bit for each optional component, in wire order. The identifier is mandatory, so it has no
  // bit and comes straight after the preamble.
  bool opt[8] = {};
  PER::ObjectIdentifier oid;
  if (!d.Preamble(true, ext, opt, 8) || !d.ObjectId(oid))
    return false;
  // timeStamp, text and the other locals here are scratch space. Some serve several components
  // (text for opt[1] and opt[6], oid again inside the certificate), which is fine because no value
  // is used after it was read.
  uint32_t timeStamp = 0;
  std::u16string text;
  if (opt[0] && !d.Integer(timeStamp, 1, 4294967295))
    return false;
  if (opt[1] && !d.BMPString(text, 1, 128))
    return false;
  if (opt[2]) {  // DHset
    // The three bit strings, up to 2048 bits each, are mandatory, so the preamble of this inner
    // sequence is the extension bit alone. It needs its own flag, because the outer ext is still
    // wanted at the end of the token.
    bool dhExt = false;
    PER::BitString bits;
    if (!d.Preamble(true, dhExt, nullptr, 0) || !d.Bits(bits, 0, 2048) || !d.Bits(bits, 0, 2048) ||
        !d.Bits(bits, 0, 2048) || !PER::Extensions(d, dhExt))
      return false;
  }
  std::vector<uint8_t> octets;
  if (opt[3] && !d.OctetString(octets, 8, 128))
    return false;
  int64_t random = 0;
  if (opt[4] && !d.Unconstrained(random))
    return false;
  if (opt[5]) {  // TypedCertificate
    // Again an inner sequence with nothing optional, closed by its own Extensions call before the
    // outer components go on.
    bool certExt = false;
    if (!d.Preamble(true, certExt, nullptr, 0) || !d.ObjectId(oid) || !d.OctetString(octets) ||
        !PER::Extensions(d, certExt))
      return false;
  }
  if (opt[6] && !d.BMPString(text, 1, 128))
    return false;
  if (opt[7] && !WalkH235NonStandard(d))
    return false;
  return PER::Extensions(d, ext);
}

bool WalkCryptoToken(Decoder& d)
{
  unsigned index = 0;
  PER::ObjectIdentifier oid;
  // Four root alternatives, index 0 to 3, each walked by its layout. An index of 4 or more is an
  // extension alternative, which PER wraps in an open type, so the default case can skip it whole
  // without knowing it.
  if (!d.Index(index, 4, true))
    return false;
  switch (index) {
    case 0:  // cryptoEncryptedToken
      return d.ObjectId(oid) && WalkEncrypted(d);
    case 1:  // cryptoSignedToken
      return d.ObjectId(oid) && WalkSigned(d);
    case 2:  // cryptoHashedToken
      return d.ObjectId(oid) && WalkClearToken(d) && WalkHashed(d);
    case 3:  // cryptoPwdEncr
      // No token identifier comes first here, unlike in case 0; the identifier read by
      // WalkEncrypted is the one of the algorithm.
      return WalkEncrypted(d);
    default:
      return d.SkipOpenType();
  }
}

bool WalkCryptoH323Token(Decoder& d)
{
  PER::Nested<Decoder> nested(d);
  if (!nested)
    return false;
  unsigned index = 0;
  if (!d.Index(index, 8, true))
    return false;
  uint32_t timeStamp = 0;
  switch (index) {
    case 0: {  // cryptoEPPwdHash
      AliasAddress alias;
      // The alias goes through the regular Code template, so alias forms handled there need no
      // second walker here.
      return Code(d, alias) && d.Integer(timeStamp, 1, 4294967295) && WalkHashed(d);
    }
    case 1: {  // cryptoGKPwdHash
      std::u16string gatekeeperId;
      return d.BMPString(gatekeeperId, 1, 128) && d.Integer(timeStamp, 1, 4294967295) && WalkHashed(d);
    }
    // Alternatives are grouped by layout. Their values are dropped, so those that look alike on
    // the wire can share a walker.
    case 2:
    case 3:
      return WalkEncrypted(d);
    case 4:
    case 5:
    case 6:
      return WalkSigned(d);
    case 7:
      // This alternative holds a complete crypto token with a choice index of its own, read by
      // WalkCryptoToken.
      return WalkCryptoToken(d);
    default:
      return d.SkipOpenType();
  }
}

bool WalkSecurityServiceMode(Decoder& d)
{
  unsigned index = 0;
  if (!d.Index(index, 3, true))
    return false;
  if (index == 0)
    return WalkNonStandardParameter(d);
  // Alternatives 1 and 2 are NULL and take no bits after the index, so returning true leaves the
  // read position right. From 3 on it is an extension alternative in an open type.
  return index < 3 || d.SkipOpenType();
}

bool WalkH245Security(Decoder& d)
{
  unsigned index = 0;
  if (!d.Index(index, 4, true))
    return false;
  switch (index) {
    case 0:
      return WalkNonStandardParameter(d);
    case 1:
      // A NULL alternative: the index was the whole of it.
      return true;
    case 2:
    case 3: {  // SecurityCapabilities
      bool ext = false;
      bool opt[1] = {};
      // Both alternatives have this layout: an optional non-standard parameter, then three
      // mandatory service modes in a row. Each mode has to be walked separately, since its size
      // depends on its own choice index.
      return d.Preamble(true, ext, opt, 1) && (!opt[0] || WalkNonStandardParameter(d)) &&
             WalkSecurityServiceMode(d) && WalkSecurityServiceMode(d) && WalkSecurityServiceMode(d) &&
             PER::Extensions(d, ext);
    }
    default:
      return d.SkipOpenType();
  }
}

// Root tokens and cryptoTokens: walked when decoding, never sent.
template <class C>
bool RootTokens(C& c, bool tokens, bool cryptoTokens)
{
  // With an encoder this succeeds only if both presence bits are clear; a caller that set one
  // would have announced a list that is not going to follow, so coding fails instead. The
  // constexpr branch also keeps the walkers, which accept only a Decoder, out of the encoder's
  // instantiation.
  if constexpr (C::IsDecoder)
    return (!tokens || WalkSequenceOf(c, WalkClearToken)) && (!cryptoTokens || WalkSequenceOf(c, WalkCryptoH323Token));
  else
    return !tokens && !cryptoTokens;
}

template <class C>
bool RootH245Security(C& c, bool present)
{
  // Same contract as RootTokens: walked and dropped when decoding, and required to be marked
  // absent when encoding.
  if constexpr (C::IsDecoder)
    return !present || WalkH245Security(c);
  else
    return !present;
}

}  // namespace

// ---- Common types ----

template <class C>
bool Code(C& c, H221NonStandard& v)
{
  // False for encoding, as no additions are known for this type. When decoding, Preamble fills in
  // the received bit, and Extensions then deals with whatever a newer sender has appended. Types
  // below without an add array work the same way.
  bool ext = false;
  // The && chain is the wire order: it runs left to right and stops at the first failure, so
  // operands cannot be swapped for tidiness. The bounds are part of the format too, since PER
  // derives the field width from them: 0 to 255 takes 8 bits and 0 to 65535 takes 16.
  return c.Preamble(true, ext, nullptr, 0) && c.Integer(v.t35CountryCode, 0, 255) &&
         c.Integer(v.t35Extension, 0, 255) && c.Integer(v.manufacturerCode, 0, 65535) && PER::Extensions(c, ext);
}

template <class C>
bool Code(C& c, NonStandardIdentifier& v)
{
  using Tag = NonStandardIdentifier::Tag;
  if (!c.Index(v.tag, 2, true))
    return false;
  switch (v.tag) {
    case Tag::object:
      return c.ObjectId(v.object);
    case Tag::h221NonStandard:
      return Code(c, v.h221NonStandard);
  }
  // Reached for an index past the two root alternatives. The contents are kept as undecoded octets
  // in v.contents, which is also where an encoder takes them from.
  return c.RawOpenType(v.contents);
}

template <class C>
bool Code(C& c, NonStandardParameter& v)
{
  // This sequence has neither an extension marker nor optional components, so there are no
  // preamble bits to code.
  return Code(c, v.nonStandardIdentifier) && c.OctetString(v.data);
}

template <class C>
bool Code(C& c, TransportAddress& v)
{
  using Tag = TransportAddress::Tag;
  if (!c.Index(v.tag, 7, true))
    return false;
  bool ext = false;
  switch (v.tag) {
    // ipAddress and ipxAddress are sequences without an extension marker and start right with
    // their first component, while ipSourceRoute and ip6Address begin with a preamble. A preamble
    // added or left out here would shift each bit that follows.
    case Tag::ipAddress:
      return c.OctetString(v.ip) && c.Integer(v.port, 0, 65535);
    case Tag::ipSourceRoute:
      return c.Preamble(true, ext, nullptr, 0) && c.OctetString(v.ip) && c.Integer(v.port, 0, 65535) &&
             PER::SequenceOf(c, v.route, 0, PER::Unbounded, [](auto& c, auto& r) { return c.OctetString(r); }) &&
             PER::NullChoice(c, v.routing, 2) && PER::Extensions(c, ext);
    case Tag::ipxAddress:
      return c.OctetString(v.ipxNode) && c.OctetString(v.ipxNetnum) && c.OctetString(v.ipxPort);
    case Tag::ip6Address:
      return c.Preamble(true, ext, nullptr, 0) && c.OctetString(v.ip6) && c.Integer(v.port, 0, 65535) &&
             PER::Extensions(c, ext);
    case Tag::netBios:
      return c.OctetString(v.netBios);
    case Tag::nsap:
      // Bounds of 1 to 20 allow twenty lengths, so PER sends the length in 5 bits as size minus
      // one.
      return c.OctetString(v.nsap, 1, 20);
    case Tag::nonStandardAddress:
      return Code(c, v.nonStandardAddress);
  }
  return c.RawOpenType(v.contents);
}

template <class C>
bool Code(C& c, PartyNumber& v)
{
  using Tag = PartyNumber::Tag;
  if (!c.Index(v.tag, 5, true))
    return false;
  switch (v.tag) {
    case Tag::e164Number:
      // The type of number is a choice whose alternatives are NULL, so its index is all there is
      // to code before the digits.
      return PER::NullChoice(c, v.publicTypeOfNumber, 6) && c.String(v.digits, 1, 128, DigitsAlphabet());
    case Tag::privateNumber:
      return PER::NullChoice(c, v.privateTypeOfNumber, 6) && c.String(v.digits, 1, 128, DigitsAlphabet());
    // These three are bare digit strings without a type of number. They share v.digits, and the
    // tag alone tells them apart.
    case Tag::dataPartyNumber:
    case Tag::telexPartyNumber:
    case Tag::nationalStandardPartyNumber:
      return c.String(v.digits, 1, 128, DigitsAlphabet());
  }
  return c.RawOpenType(v.contents);
}

template <class C>
bool Code(C& c, AliasAddress& v)
{
  using Tag = AliasAddress::Tag;
  if (!c.Index(v.tag, 2, true))
    return false;
  switch (v.tag) {
    case Tag::dialledDigits:
      // A length of 1 to 128 fits 7 bits as size minus one, so "5551" is sent with the length
      // value 3, followed by four characters of 4 bits each.
      return c.String(v.text, 1, 128, DigitsAlphabet());
    case Tag::h323_ID:
      return c.BMPString(v.h323_ID, 1, 256);
    case Tag::url_ID:
    case Tag::email_ID:
      // Alternatives from here on lie beyond the root, so each is wrapped in an open type whose
      // length lets a receiver that does not know it step over it. Inside the wrapper the coder
      // handed to the lambda must be used, not c. Both of these text forms share v.text with
      // dialledDigits, so the tag has to be set along with the text.
      return c.OpenType([&](auto& s) { return s.String(v.text, 1, 512, PER::IA5Alphabet()); });
    case Tag::transportID:
      return c.OpenType([&](auto& s) { return Code(s, v.transportID); });
    case Tag::partyNumber:
      return c.OpenType([&](auto& s) { return Code(s, v.partyNumber); });
    default:
      return c.RawOpenType(v.contents);
  }
}

namespace {

// A generic lambda object, not a function template, so that it can be passed by name to
// PER::Optional and PER::OptionalAddition and still work for the encoder and the decoder alike.
// The same holds for the other named lambdas here.
inline constexpr auto Aliases = [](auto& c, AliasAddresses& v) {
  return PER::SequenceOf(c, v, 0, PER::Unbounded, Item);
};

inline constexpr auto Octets = [](auto& c, OctetStrings& v) {
  return PER::SequenceOf(c, v, 0, PER::Unbounded, [](auto& c, auto& o) { return c.OctetString(o); });
};

inline constexpr auto Languages = [](auto& c, std::vector<std::string>& v) {
  return PER::SequenceOf(c, v, 0, PER::Unbounded,
                         [](auto& c, std::string& s) { return c.String(s, 1, 32, PER::IA5Alphabet()); });
};

inline constexpr auto Guid = [](auto& c, GloballyUniqueID& v) { return c.OctetString(v); };

inline constexpr auto Presentation = [](auto& c, PER::Choice<PresentationIndicator>& v) {
  return PER::NullChoice(c, v, 3);
};

// The 4 is the number of root values and sets the width of the index, here 2 bits. A wrong count
// does not just spoil this value, it misplaces what comes after it. The same goes for the counts
// given to NullChoice and Index.
inline constexpr auto Screening = [](auto& c, ScreeningIndicator& v) { return PER::Enumerated(c, v, 4); };

inline constexpr auto DisplayNames = [](auto& c, std::vector<DisplayName>& v) {
  return PER::SequenceOf(c, v, 0, PER::Unbounded, Item);
};

}  // namespace

template <class C>
bool Code(C& c, DisplayName& v)
{
  // Filled from the value for encoding. When decoding, these are only starting values: Preamble
  // replaces them with the received bits, and Optional then reads or leaves out the component
  // accordingly. An entry's place in the array is its place in the preamble, so it must match the
  // order of the OPTIONAL components.
  bool opt[1] = {v.language.has_value()};
  bool ext = false;
  // The first argument is false because this sequence has no extension marker; for the same reason
  // no Extensions call closes it.
  return c.Preamble(false, ext, opt, 1) &&
         PER::Optional(c, opt[0], v.language,
                       [](auto& c, std::string& s) { return c.String(s, 0, PER::Unbounded, PER::IA5Alphabet()); }) &&
         c.BMPString(v.name, 1, 80);
}

template <class C>
bool Code(C& c, VendorIdentifier& v)
{
  bool opt[2] = {v.productId.has_value(), v.versionId.has_value()};
  bool add[1] = {v.enterpriseNumber.has_value()};
  // The extension bit goes out set only if at least one addition is present. Without an
  // enterpriseNumber the value ends with its root part.
  bool ext = PER::Any(add, 1);
  auto octets = [](auto& c, std::vector<uint8_t>& o) { return c.OctetString(o, 1, 256); };
  // The root comes first, then Extensions with the additions. The add array is the presence
  // bitmap, and the lambda codes the open types in the same order as the bitmap; it captures add
  // by reference, so it sees the received bits when decoding.
  return c.Preamble(true, ext, opt, 2) && Code(c, v.vendor) && PER::Optional(c, opt[0], v.productId, octets) &&
         PER::Optional(c, opt[1], v.versionId, octets) && PER::Extensions(c, ext, add, 1, [&] {
           return PER::OptionalAddition(c, add[0], v.enterpriseNumber, [](auto& c, auto& o) { return c.ObjectId(o); });
         });
}

template <class C>
bool Code(C& c, SupportedPrefix& v)
{
  bool opt[1] = {v.nonStandardData.has_value()};
  bool ext = false;
  return c.Preamble(true, ext, opt, 1) && PER::Optional(c, opt[0], v.nonStandardData, Item) &&
         Code(c, v.prefix) && PER::Extensions(c, ext);
}

template <class C>
bool Code(C& c, DataRate& v)
{
  // Both presence bits come at the front, although the mandatory channelRate is coded between the
  // two components they describe.
  bool opt[2] = {v.nonStandardData.has_value(), v.channelMultiplier.has_value()};
  bool ext = false;
  // The multiplier has 256 possible values and is sent as value minus one, so 256 goes out as 255.
  // As a number it does not fit in 8 bits, which is why the field is a uint16_t.
  return c.Preamble(true, ext, opt, 2) && PER::Optional(c, opt[0], v.nonStandardData, Item) &&
         c.Integer(v.channelRate, 0, 4294967295) &&
         PER::Optional(c, opt[1], v.channelMultiplier, [](auto& c, uint16_t& m) { return c.Integer(m, 1, 256); }) &&
         PER::Extensions(c, ext);
}

template <class C>
bool Code(C& c, ProtocolCaps& v)
{
  bool opt[1] = {v.nonStandardData.has_value()};
  // supportedPrefixes is an extension addition but not an optional one, so it is marked present
  // even when the list is empty, and ext starts out true because of it. The bit is still handed to
  // Addition, since a received bitmap may have it clear.
  bool add[2] = {v.dataRatesSupported.has_value(), true};
  bool ext = true;
  return c.Preamble(true, ext, opt, 1) && PER::Optional(c, opt[0], v.nonStandardData, Item) &&
         PER::Extensions(c, ext, add, 2, [&] {
           return PER::OptionalAddition(c, add[0], v.dataRatesSupported,
                                        [](auto& c, auto& r) { return PER::SequenceOf(c, r, 0, PER::Unbounded, Item); }) &&
                  PER::Addition(c, add[1], v.supportedPrefixes,
                                [](auto& c, auto& p) { return PER::SequenceOf(c, p, 0, PER::Unbounded, Item); });
         });
}

template <class C>
bool Code(C& c, SupportedProtocols& v)
{
  using Tag = SupportedProtocols::Tag;
  if (!c.Index(v.tag, 9, true))
    return false;
  if (v.tag == Tag::nonStandardData)
    return Code(c, v.nonStandardData);
  // The remaining root alternatives share one layout and so one member, v.caps; the tag alone
  // keeps the protocols apart. An index of 9 or more is an extension alternative and stays
  // undecoded in v.contents.
  if (static_cast<unsigned>(v.tag) < 9)
    return Code(c, v.caps);
  return c.RawOpenType(v.contents);
}

namespace {

inline constexpr auto Protocols = [](auto& c, std::vector<SupportedProtocols>& v) {
  return PER::SequenceOf(c, v, 0, PER::Unbounded, Item);
};

// Serves the gatekeeper as well as the terminal in EndpointType, which have the same layout.
template <class C>
bool CodeNode(C& c, NodeInfo& v)
{
  bool opt[1] = {v.nonStandardData.has_value()};
  bool ext = false;
  return c.Preamble(true, ext, opt, 1) && PER::Optional(c, opt[0], v.nonStandardData, Item) &&
         PER::Extensions(c, ext);
}

// Named apart instead of being a Code overload because CodeMcu takes the same ProtocolNodeInfo
// type with a different wire layout. Here protocol is an optional root component and comes before
// nonStandardData.
template <class C>
bool CodeGateway(C& c, ProtocolNodeInfo& v)
{
  bool opt[2] = {v.protocol.has_value(), v.nonStandardData.has_value()};
  bool ext = false;
  return c.Preamble(true, ext, opt, 2) && PER::Optional(c, opt[0], v.protocol, Protocols) &&
         PER::Optional(c, opt[1], v.nonStandardData, Item) && PER::Extensions(c, ext);
}

// Here protocol is an extension addition, where CodeGateway has it in the root. It therefore
// counts in add and not in opt, is wrapped in an open type and comes after nonStandardData.
template <class C>
bool CodeMcu(C& c, ProtocolNodeInfo& v)
{
  bool opt[1] = {v.nonStandardData.has_value()};
  bool add[1] = {v.protocol.has_value()};
  bool ext = PER::Any(add, 1);
  return c.Preamble(true, ext, opt, 1) && PER::Optional(c, opt[0], v.nonStandardData, Item) &&
         PER::Extensions(c, ext, add, 1, [&] { return PER::OptionalAddition(c, add[0], v.protocol, Protocols); });
}

}  // namespace

template <class C>
bool Code(C& c, TunnelledProtocol& v)
{
  using Tag = TunnelledProtocol::Tag;
  auto ia5 = [](auto& c, std::string& s) { return c.String(s, 1, 64, PER::IA5Alphabet()); };
  bool opt[1] = {v.subIdentifier.has_value()};
  bool ext = false;
  if (!c.Preamble(true, ext, opt, 1) || !c.Index(v.tag, 2, true))
    return false;
  // The result is collected instead of returned from the switch, because the optional
  // subIdentifier and the extensions of the outer sequence still follow the choice.
  bool ok = false;
  switch (v.tag) {
    case Tag::tunnelledProtocolObjectID:
      ok = c.ObjectId(v.tunnelledProtocolObjectID);
      break;
    case Tag::tunnelledProtocolAlternateID: {
      // This alternative is an extensible sequence in itself. Its flags are separate because the
      // outer opt and ext are needed again after the switch.
      bool altOpt[1] = {v.protocolVariant.has_value()};
      bool altExt = false;
      ok = c.Preamble(true, altExt, altOpt, 1) && ia5(c, v.protocolType) &&
           PER::Optional(c, altOpt[0], v.protocolVariant, ia5) && PER::Extensions(c, altExt);
      break;
    }
    default:
      ok = c.RawOpenType(v.contents);
  }
  return ok && PER::Optional(c, opt[0], v.subIdentifier, ia5) && PER::Extensions(c, ext);
}

template <class C>
bool Code(C& c, EndpointType& v)
{
  // The order is that of the components in the call chain below, not that of importance:
  // nonStandardData, vendor, gatekeeper, gateway, mcu, terminal. The two booleans mc and
  // undefinedNode are mandatory and have no entry.
  bool opt[6] = {v.nonStandardData.has_value(), v.vendor.has_value(), v.gatekeeper.has_value(),
                 v.gateway.has_value(), v.mcu.has_value(), v.terminal.has_value()};
  bool add[2] = {v.set.has_value(), v.supportedTunnelledProtocols.has_value()};
  bool ext = PER::Any(add, 2);
  return c.Preamble(true, ext, opt, 6) && PER::Optional(c, opt[0], v.nonStandardData, Item) &&
         PER::Optional(c, opt[1], v.vendor, Item) &&
         PER::Optional(c, opt[2], v.gatekeeper, [](auto& c, auto& n) { return CodeNode(c, n); }) &&
         PER::Optional(c, opt[3], v.gateway, [](auto& c, auto& n) { return CodeGateway(c, n); }) &&
         PER::Optional(c, opt[4], v.mcu, [](auto& c, auto& n) { return CodeMcu(c, n); }) &&
         PER::Optional(c, opt[5], v.terminal, [](auto& c, auto& n) { return CodeNode(c, n); }) &&
         c.Boolean(v.mc) && c.Boolean(v.undefinedNode) && PER::Extensions(c, ext, add, 2, [&] {
           // Equal bounds make this a fixed-size string of 32 bits, for which PER sends no length.
           return PER::OptionalAddition(c, add[0], v.set, [](auto& c, auto& b) { return c.Bits(b, 32, 32); }) &&
                  PER::OptionalAddition(c, add[1], v.supportedTunnelledProtocols,
                                        [](auto& c, auto& p) { return PER::SequenceOf(c, p, 0, PER::Unbounded, Item); });
         });
}

template <class C>
bool Code(C& c, CallIdentifier& v)
{
  bool ext = false;
  // Unlike a bare conferenceID, the identifier sits inside an extensible sequence here, so an
  // extension bit comes before its octets.
  return c.Preamble(true, ext, nullptr, 0) && c.OctetString(v.guid) && PER::Extensions(c, ext);
}

template <class C>
bool Code(C& c, QseriesOptions& v)
{
  // Two flags, since the last component is an extensible sequence nested in this one. Its
  // additions belong to the outer root and must be dealt with before the outer Extensions call.
  bool ext = false, detailsExt = false;
  return c.Preamble(true, ext, nullptr, 0) && c.Boolean(v.q932Full) && c.Boolean(v.q951Full) &&
         c.Boolean(v.q952Full) && c.Boolean(v.q953Full) && c.Boolean(v.q955Full) && c.Boolean(v.q956Full) &&
         c.Boolean(v.q957Full) && c.Preamble(true, detailsExt, nullptr, 0) && c.Boolean(v.conferenceCalling) &&
         c.Boolean(v.threePartyService) && PER::Extensions(c, detailsExt) && PER::Extensions(c, ext);
}

// ---- Messages ----

template <class C>
bool Code(C& c, Setup_UUIE& v)
{
  bool opt[7] = {v.h245Address.has_value(), v.sourceAddress.has_value(), v.destinationAddress.has_value(),
                 v.destCallSignalAddress.has_value(), v.destExtraCallInfo.has_value(), v.destExtraCRV.has_value(),
                 v.callServices.has_value()};
  // An entry's index is its position in the extension bitmap, so entries of components that are
  // not kept must stay in place as false. To append an addition, raise 28 both here and in the
  // Extensions call and add the matching call at the end of the lambda.
  bool add[28] = {
      v.sourceCallSignalAddress.has_value(), v.remoteExtensionAddress.has_value(),
      true,  // callIdentifier
      false, false, false,  // h245SecurityCapability, tokens, cryptoTokens
      v.fastStart.has_value(),
      true, true,  // mediaWaitForConnect, canOverlapSend
      v.endpointIdentifier.has_value(),
      true, true,  // multipleCalls, maintainConnection
      false,       // connectionParameters
      v.language.has_value(), v.presentationIndicator.has_value(), v.screeningIndicator.has_value(),
      false,  // serviceControl
      v.symmetricOperationRequired,
      false, false, false, false, false, false,  // capacity .. supportedFeatures
      v.parallelH245Control.has_value(),
      false,  // additionalSourceAddresses
      v.hopCount.has_value(), v.displayName.has_value()};
  // The mandatory additions (entries 2, 7, 8, 10 and 11) are marked present whatever their value,
  // so there is no need to ask PER::Any.
  bool ext = true;
  auto crvs = [](auto& c, std::vector<uint16_t>& v) {
    return PER::SequenceOf(c, v, 0, PER::Unbounded, [](auto& c, uint16_t& n) { return c.Integer(n, 0, 65535); });
  };
  // The opt indexes rise along the chain, with the mandatory components slotted in between:
  // sourceInfo, for instance, lies between opt[1] and opt[2] and is coded without a test.
  return c.Preamble(true, ext, opt, 7) && c.ObjectId(v.protocolIdentifier) &&
         PER::Optional(c, opt[0], v.h245Address, Item) && PER::Optional(c, opt[1], v.sourceAddress, Aliases) &&
         Code(c, v.sourceInfo) && PER::Optional(c, opt[2], v.destinationAddress, Aliases) &&
         PER::Optional(c, opt[3], v.destCallSignalAddress, Item) &&
         PER::Optional(c, opt[4], v.destExtraCallInfo, Aliases) && PER::Optional(c, opt[5], v.destExtraCRV, crvs) &&
         c.Boolean(v.activeMC) && c.OctetString(v.conferenceID) && PER::NullChoice(c, v.conferenceGoal, 3) &&
         PER::Optional(c, opt[6], v.callServices, Item) && PER::NullChoice(c, v.callType, 4) &&
         PER::Extensions(c, ext, add, 28, [&] {
           // One call per bitmap entry, in rising index order. IgnoredAddition cannot be left out:
           // if a sender has included such a component, its open type has to be passed over before
           // the next one can be read. Entry 17 is a NULL, so its presence bit is the value of
           // symmetricOperationRequired.
           return PER::OptionalAddition(c, add[0], v.sourceCallSignalAddress, Item) &&
                  PER::OptionalAddition(c, add[1], v.remoteExtensionAddress, Item) &&
                  PER::Addition(c, add[2], v.callIdentifier, Item) && PER::IgnoredAddition(c, add[3]) &&
                  PER::IgnoredAddition(c, add[4]) && PER::IgnoredAddition(c, add[5]) &&
                  PER::OptionalAddition(c, add[6], v.fastStart, Octets) &&
                  PER::Addition(c, add[7], v.mediaWaitForConnect, [](auto& s, bool& b) { return s.Boolean(b); }) &&
                  PER::Addition(c, add[8], v.canOverlapSend, [](auto& s, bool& b) { return s.Boolean(b); }) &&
                  PER::OptionalAddition(c, add[9], v.endpointIdentifier,
                                        [](auto& s, std::u16string& id) { return s.BMPString(id, 1, 128); }) &&
                  PER::Addition(c, add[10], v.multipleCalls, [](auto& s, bool& b) { return s.Boolean(b); }) &&
                  PER::Addition(c, add[11], v.maintainConnection, [](auto& s, bool& b) { return s.Boolean(b); }) &&
                  PER::IgnoredAddition(c, add[12]) && PER::OptionalAddition(c, add[13], v.language, Languages) &&
                  PER::OptionalAddition(c, add[14], v.presentationIndicator, Presentation) &&
                  PER::OptionalAddition(c, add[15], v.screeningIndicator, Screening) &&
                  PER::IgnoredAddition(c, add[16]) && NullFlag(c, add[17], v.symmetricOperationRequired, true) &&
                  PER::IgnoredAddition(c, add[18]) && PER::IgnoredAddition(c, add[19]) &&
                  PER::IgnoredAddition(c, add[20]) && PER::IgnoredAddition(c, add[21]) &&
                  PER::IgnoredAddition(c, add[22]) && PER::IgnoredAddition(c, add[23]) &&
                  PER::OptionalAddition(c, add[24], v.parallelH245Control, Octets) &&
                  PER::IgnoredAddition(c, add[25]) &&
                  PER::OptionalAddition(c, add[26], v.hopCount, [](auto& s, uint8_t& h) { return s.Integer(h, 1, 31); }) &&
                  PER::OptionalAddition(c, add[27], v.displayName, DisplayNames);
         });
}

namespace {

inline constexpr auto Bool = [](auto& s, bool& b) { return s.Boolean(b); };

}  // namespace

template <class C>
bool Code(C& c, CallProceeding_UUIE& v)
{
  bool opt[1] = {v.h245Address.has_value()};
  // Entries 0, 5 and 6 (callIdentifier, multipleCalls, maintainConnection) are mandatory
  // additions. Entry 7 is a NULL whose presence is the flag itself, so fastConnectRefused goes
  // straight into the bitmap.
  bool add[9] = {true, false, false, false, v.fastStart.has_value(), true, true, v.fastConnectRefused, false};
  bool ext = true;
  return c.Preamble(true, ext, opt, 1) && c.ObjectId(v.protocolIdentifier) && Code(c, v.destinationInfo) &&
         PER::Optional(c, opt[0], v.h245Address, Item) && PER::Extensions(c, ext, add, 9, [&] {
           return PER::Addition(c, add[0], v.callIdentifier, Item) && PER::IgnoredAddition(c, add[1]) &&
                  PER::IgnoredAddition(c, add[2]) && PER::IgnoredAddition(c, add[3]) &&
                  PER::OptionalAddition(c, add[4], v.fastStart, Octets) &&
                  PER::Addition(c, add[5], v.multipleCalls, Bool) &&
                  PER::Addition(c, add[6], v.maintainConnection, Bool) &&
                  NullFlag(c, add[7], v.fastConnectRefused, true) && PER::IgnoredAddition(c, add[8]);
         });
}

template <class C>
bool Code(C& c, Connect_UUIE& v)
{
  bool opt[1] = {v.h245Address.has_value()};
  // Compared with CallProceeding, language, connectedAddress and the two indicators come in at 7
  // to 10, which moves fastConnectRefused from 7 to 11.
  bool add[16] = {true,  false, false, false, v.fastStart.has_value(), true, true, v.language.has_value(),
                  v.connectedAddress.has_value(), v.presentationIndicator.has_value(),
                  v.screeningIndicator.has_value(), v.fastConnectRefused, false, false, false,
                  v.displayName.has_value()};
  bool ext = true;
  // h245Address comes before destinationInfo here, the reverse of CallProceeding and Alerting. The
  // order is fixed by the message definition, so these chains must not be brought into line with
  // each other.
  return c.Preamble(true, ext, opt, 1) && c.ObjectId(v.protocolIdentifier) &&
         PER::Optional(c, opt[0], v.h245Address, Item) && Code(c, v.destinationInfo) &&
         c.OctetString(v.conferenceID) && PER::Extensions(c, ext, add, 16, [&] {
           return PER::Addition(c, add[0], v.callIdentifier, Item) && PER::IgnoredAddition(c, add[1]) &&
                  PER::IgnoredAddition(c, add[2]) && PER::IgnoredAddition(c, add[3]) &&
                  PER::OptionalAddition(c, add[4], v.fastStart, Octets) &&
                  PER::Addition(c, add[5], v.multipleCalls, Bool) &&
                  PER::Addition(c, add[6], v.maintainConnection, Bool) &&
                  PER::OptionalAddition(c, add[7], v.language, Languages) &&
                  PER::OptionalAddition(c, add[8], v.connectedAddress, Aliases) &&
                  PER::OptionalAddition(c, add[9], v.presentationIndicator, Presentation) &&
                  PER::OptionalAddition(c, add[10], v.screeningIndicator, Screening) &&
                  NullFlag(c, add[11], v.fastConnectRefused, true) && PER::IgnoredAddition(c, add[12]) &&
                  PER::IgnoredAddition(c, add[13]) && PER::IgnoredAddition(c, add[14]) &&
                  PER::OptionalAddition(c, add[15], v.displayName, DisplayNames);
         });
}

template <class C>
bool Code(C& c, Alerting_UUIE& v)
{
  bool opt[1] = {v.h245Address.has_value()};
  // There is no language entry in this message, so from alertingAddress on the indexes are one
  // lower than those of the similar components in Connect: 7 instead of 8, and displayName at 14
  // instead of 15. Lines copied between the two need renumbering.
  bool add[15] = {true,  false, false, false, v.fastStart.has_value(), true, true, v.alertingAddress.has_value(),
                  v.presentationIndicator.has_value(), v.screeningIndicator.has_value(), v.fastConnectRefused,
                  false, false, false, v.displayName.has_value()};
  bool ext = true;
  return c.Preamble(true, ext, opt, 1) && c.ObjectId(v.protocolIdentifier) && Code(c, v.destinationInfo) &&
         PER::Optional(c, opt[0], v.h245Address, Item) && PER::Extensions(c, ext, add, 15, [&] {
           return PER::Addition(c, add[0], v.callIdentifier, Item) && PER::IgnoredAddition(c, add[1]) &&
                  PER::IgnoredAddition(c, add[2]) && PER::IgnoredAddition(c, add[3]) &&
                  PER::OptionalAddition(c, add[4], v.fastStart, Octets) &&
                  PER::Addition(c, add[5], v.multipleCalls, Bool) &&
                  PER::Addition(c, add[6], v.maintainConnection, Bool) &&
                  PER::OptionalAddition(c, add[7], v.alertingAddress, Aliases) &&
                  PER::OptionalAddition(c, add[8], v.presentationIndicator, Presentation) &&
                  PER::OptionalAddition(c, add[9], v.screeningIndicator, Screening) &&
                  NullFlag(c, add[10], v.fastConnectRefused, true) && PER::IgnoredAddition(c, add[11]) &&
                  PER::IgnoredAddition(c, add[12]) && PER::IgnoredAddition(c, add[13]) &&
                  PER::OptionalAddition(c, add[14], v.displayName, DisplayNames);
         });
}

template <class C>
bool Code(C& c, Information_UUIE& v)
{
  // Only two entries that are not kept follow callIdentifier, so fastStart is at 3 here and not at
  // 4 as in CallProceeding, and there are no entries for multipleCalls and maintainConnection. The
  // root is just protocolIdentifier, hence the null opt array.
  bool add[6] = {true, false, false, v.fastStart.has_value(), v.fastConnectRefused, false};
  bool ext = true;
  return c.Preamble(true, ext, nullptr, 0) && c.ObjectId(v.protocolIdentifier) &&
         PER::Extensions(c, ext, add, 6, [&] {
           return PER::Addition(c, add[0], v.callIdentifier, Item) && PER::IgnoredAddition(c, add[1]) &&
                  PER::IgnoredAddition(c, add[2]) && PER::OptionalAddition(c, add[3], v.fastStart, Octets) &&
                  NullFlag(c, add[4], v.fastConnectRefused, true) && PER::IgnoredAddition(c, add[5]);
         });
}

template <class C>
bool Code(C& c, ReleaseCompleteReason& v)
{
  using Tag = ReleaseCompleteReason::Tag;
  if (!c.Index(v.tag, 12, true))
    return false;
  // The twelve root reasons are NULL, so the index says it all and no further bits follow.
  if (static_cast<unsigned>(v.tag) < 12)
    return true;
  switch (v.tag) {
    case Tag::nonStandardReason:
      return c.OpenType([&](auto& s) { return Code(s, v.nonStandardReason); });
    case Tag::replaceWithConferenceInvite:
      return c.OpenType([&](auto& s) { return s.OctetString(v.replaceWithConferenceInvite); });
    case Tag::securityError:
      // The error is a choice of sixteen NULL root alternatives, coded inside the open type of
      // this extension reason.
      return c.OpenType([&](auto& s) { return PER::NullChoice(s, v.securityError, 16); });
    default:
      // Other known extension reasons are NULL as well, but as extensions they still take up an
      // open type, here one with nothing in it. The test relies on hopCountExceeded having the
      // highest known tag: a reason added after it must move this limit, or get a case of its own
      // above if it carries data. Higher tags are kept raw.
      if (static_cast<unsigned>(v.tag) <= static_cast<unsigned>(Tag::hopCountExceeded))
        return c.OpenType([](auto&) { return true; });
      return c.RawOpenType(v.contents);
  }
}

template <class C>
bool Code(C& c, ReleaseComplete_UUIE& v)
{
  bool opt[1] = {v.reason.has_value()};
  // callIdentifier is the only mandatory addition here. Entries 1, 2 and 6 to 8 are not kept,
  // which puts destinationInfo at 9 and displayName at 10.
  bool add[11] = {true,  false, false, v.busyAddress.has_value(), v.presentationIndicator.has_value(),
                  v.screeningIndicator.has_value(), false, false, false, v.destinationInfo.has_value(),
                  v.displayName.has_value()};
  bool ext = true;
  return c.Preamble(true, ext, opt, 1) && c.ObjectId(v.protocolIdentifier) &&
         PER::Optional(c, opt[0], v.reason, Item) && PER::Extensions(c, ext, add, 11, [&] {
           return PER::Addition(c, add[0], v.callIdentifier, Item) && PER::IgnoredAddition(c, add[1]) &&
                  PER::IgnoredAddition(c, add[2]) && PER::OptionalAddition(c, add[3], v.busyAddress, Aliases) &&
                  PER::OptionalAddition(c, add[4], v.presentationIndicator, Presentation) &&
                  PER::OptionalAddition(c, add[5], v.screeningIndicator, Screening) &&
                  PER::IgnoredAddition(c, add[6]) && PER::IgnoredAddition(c, add[7]) &&
                  PER::IgnoredAddition(c, add[8]) && PER::OptionalAddition(c, add[9], v.destinationInfo, Item) &&
                  PER::OptionalAddition(c, add[10], v.displayName, DisplayNames);
         });
}

template <class C>
bool Code(C& c, Facility_UUIE& v)
{
  bool opt[3] = {v.alternativeAddress.has_value(), v.alternativeAliasAddress.has_value(),
                 v.conferenceID.has_value()};
  // In this message h245Address is an extension addition, entry 6, and not an optional root
  // component as in Setup or Connect, so it counts here and not in opt.
  bool add[16] = {true,  v.destExtraCallInfo.has_value(), v.remoteExtensionAddress.has_value(), false, false, false,
                  v.h245Address.has_value(), v.fastStart.has_value(), true, true, v.fastConnectRefused, false, false,
                  false, v.destinationInfo.has_value(), false};
  bool ext = true;
  return c.Preamble(true, ext, opt, 3) && c.ObjectId(v.protocolIdentifier) &&
         PER::Optional(c, opt[0], v.alternativeAddress, Item) &&
         PER::Optional(c, opt[1], v.alternativeAliasAddress, Aliases) &&
         PER::Optional(c, opt[2], v.conferenceID, Guid) && PER::NullChoice(c, v.reason, 4) &&
         PER::Extensions(c, ext, add, 16, [&] {
           return PER::Addition(c, add[0], v.callIdentifier, Item) &&
                  PER::OptionalAddition(c, add[1], v.destExtraCallInfo, Aliases) &&
                  PER::OptionalAddition(c, add[2], v.remoteExtensionAddress, Item) &&
                  PER::IgnoredAddition(c, add[3]) && PER::IgnoredAddition(c, add[4]) &&
                  PER::IgnoredAddition(c, add[5]) && PER::OptionalAddition(c, add[6], v.h245Address, Item) &&
                  PER::OptionalAddition(c, add[7], v.fastStart, Octets) &&
                  PER::Addition(c, add[8], v.multipleCalls, Bool) &&
                  PER::Addition(c, add[9], v.maintainConnection, Bool) &&
                  NullFlag(c, add[10], v.fastConnectRefused, true) && PER::IgnoredAddition(c, add[11]) &&
                  PER::IgnoredAddition(c, add[12]) && PER::IgnoredAddition(c, add[13]) &&
                  PER::OptionalAddition(c, add[14], v.destinationInfo, Item) && PER::IgnoredAddition(c, add[15]);
         });
}

template <class C>
bool Code(C& c, Progress_UUIE& v)
{
  // Here callIdentifier, the security components and fastStart belong to the root. Entries 1 to 3
  // go out clear, but if a sender sets them, the components have no open type to skip by and must
  // be walked, which RootH245Security and RootTokens do from these bits. They have to run before
  // fastStart can be read.
  bool opt[5] = {v.h245Address.has_value(), false, false, false, v.fastStart.has_value()};
  bool add[3] = {true, true, v.fastConnectRefused};
  bool ext = true;
  return c.Preamble(true, ext, opt, 5) && c.ObjectId(v.protocolIdentifier) && Code(c, v.destinationInfo) &&
         PER::Optional(c, opt[0], v.h245Address, Item) && Code(c, v.callIdentifier) &&
         RootH245Security(c, opt[1]) && RootTokens(c, opt[2], opt[3]) &&
         PER::Optional(c, opt[4], v.fastStart, Octets) && PER::Extensions(c, ext, add, 3, [&] {
           return PER::Addition(c, add[0], v.multipleCalls, Bool) &&
                  PER::Addition(c, add[1], v.maintainConnection, Bool) &&
                  NullFlag(c, add[2], v.fastConnectRefused, true);
         });
}

template <class C>
bool Code(C& c, CallStatus_UUIE& v)
{
  // The bits announce the two token lists. They must stay false for encoding, as RootTokens fails
  // otherwise; received ones are walked and dropped.
  bool opt[2] = {false, false};
  bool ext = false;
  return c.Preamble(true, ext, opt, 2) && c.ObjectId(v.protocolIdentifier) && Code(c, v.callIdentifier) &&
         RootTokens(c, opt[0], opt[1]) && PER::Extensions(c, ext);
}

template <class C>
bool Code(C& c, Notify_UUIE& v)
{
  bool opt[2] = {false, false};
  bool add[5] = {v.connectedAddress.has_value(), v.presentationIndicator.has_value(),
                 v.screeningIndicator.has_value(), v.destinationInfo.has_value(), v.displayName.has_value()};
  // The five additions are all optional, so unlike in Setup the extension bit depends on whether
  // any is present.
  bool ext = PER::Any(add, 5);
  return c.Preamble(true, ext, opt, 2) && c.ObjectId(v.protocolIdentifier) && Code(c, v.callIdentifier) &&
         RootTokens(c, opt[0], opt[1]) && PER::Extensions(c, ext, add, 5, [&] {
           return PER::OptionalAddition(c, add[0], v.connectedAddress, Aliases) &&
                  PER::OptionalAddition(c, add[1], v.presentationIndicator, Presentation) &&
                  PER::OptionalAddition(c, add[2], v.screeningIndicator, Screening) &&
                  PER::OptionalAddition(c, add[3], v.destinationInfo, Item) &&
                  PER::OptionalAddition(c, add[4], v.displayName, DisplayNames);
         });
}

template <class C>
bool Code(C& c, H323_MessageBody& v)
{
  using Tag = H323_MessageBody::Tag;
  if (!c.Index(v.tag, 7, true))
    return false;
  // Wraps an alternative from beyond the seven root ones in an open type. The root messages, setup
  // to facility, are coded in place without a length, so moving a case from one form to the other
  // would change the wire format.
  auto open = [&](auto& value) { return c.OpenType([&](auto& s) { return Code(s, value); }); };
  switch (v.tag) {
    case Tag::setup:
      return Code(c, v.setup);
    case Tag::callProceeding:
      return Code(c, v.callProceeding);
    case Tag::connect:
      return Code(c, v.connect);
    case Tag::alerting:
      return Code(c, v.alerting);
    case Tag::information:
      return Code(c, v.information);
    case Tag::releaseComplete:
      return Code(c, v.releaseComplete);
    case Tag::facility:
      return Code(c, v.facility);
    case Tag::progress:
      return open(v.progress);
    case Tag::empty:
      // A message without content still needs its open type, because it is an extension
      // alternative; the lambda has nothing to code inside it.
      return c.OpenType([](auto&) { return true; });
    case Tag::status:
      return open(v.status);
    case Tag::statusInquiry:
      return open(v.statusInquiry);
    case Tag::setupAcknowledge:
      return open(v.setupAcknowledge);
    case Tag::notify:
      return open(v.notify);
  }
  // Tags not named above keep their contents as raw octets, so an unknown message does not by
  // itself make the PDU undecodable.
  return c.RawOpenType(v.contents);
}

template <class C>
bool Code(C& c, CallLinkage& v)
{
  bool opt[2] = {v.globalCallId.has_value(), v.threadId.has_value()};
  bool ext = false;
  return c.Preamble(true, ext, opt, 2) && PER::Optional(c, opt[0], v.globalCallId, Guid) &&
         PER::Optional(c, opt[1], v.threadId, Guid) && PER::Extensions(c, ext);
}

template <class C>
bool Code(C& c, TunnelledSignallingMessage& v)
{
  // tunnellingRequired is a NULL OPTIONAL in the root, so the flag is its own presence bit.
  bool opt[2] = {v.tunnellingRequired, v.nonStandardData.has_value()};
  bool ext = false;
  // NullFlag codes no bits at this place; the call is there for the decoder, where it copies the
  // received opt[0] into the flag.
  return c.Preamble(true, ext, opt, 2) && Code(c, v.tunnelledProtocolID) && Octets(c, v.messageContent) &&
         NullFlag(c, opt[0], v.tunnellingRequired, false) && PER::Optional(c, opt[1], v.nonStandardData, Item) &&
         PER::Extensions(c, ext);
}

template <class C>
bool Code(C& c, StimulusControl& v)
{
  bool opt[3] = {v.nonStandard.has_value(), v.isText, v.h248Message.has_value()};
  bool ext = false;
  // isText is a root NULL as well: its bit goes out in the preamble, and the NullFlag call between
  // the two real components only stores it when decoding.
  return c.Preamble(true, ext, opt, 3) && PER::Optional(c, opt[0], v.nonStandard, Item) &&
         NullFlag(c, opt[1], v.isText, false) &&
         PER::Optional(c, opt[2], v.h248Message, [](auto& c, auto& o) { return c.OctetString(o); }) &&
         PER::Extensions(c, ext);
}

template <class C>
bool Code(C& c, H323_UU_PDU& v)
{
  bool opt[1] = {v.nonStandardData.has_value()};
  // h245Tunnelling is the one mandatory addition, so it is sent even when false, and ext starts
  // out true on its account. provisionalRespToH245Tunnelling is a NULL, present exactly when the
  // flag is set.
  bool add[9] = {v.h4501SupplementaryService.has_value(),
                 true,  // h245Tunnelling
                 v.h245Control.has_value(),
                 v.nonStandardControl.has_value(),
                 v.callLinkage.has_value(),
                 v.tunnelledSignallingMessage.has_value(),
                 v.provisionalRespToH245Tunnelling,
                 v.stimulusControl.has_value(),
                 false};  // genericData
  bool ext = true;
  // The presence bit of nonStandardData precedes the message body, but its data follows the body.
  return c.Preamble(true, ext, opt, 1) && Code(c, v.h323_message_body) &&
         PER::Optional(c, opt[0], v.nonStandardData, Item) && PER::Extensions(c, ext, add, 9, [&] {
           return PER::OptionalAddition(c, add[0], v.h4501SupplementaryService, Octets) &&
                  PER::Addition(c, add[1], v.h245Tunnelling, Bool) &&
                  PER::OptionalAddition(c, add[2], v.h245Control, Octets) &&
                  PER::OptionalAddition(c, add[3], v.nonStandardControl,
                                        [](auto& c, auto& n) { return PER::SequenceOf(c, n, 0, PER::Unbounded, Item); }) &&
                  PER::OptionalAddition(c, add[4], v.callLinkage, Item) &&
                  PER::OptionalAddition(c, add[5], v.tunnelledSignallingMessage, Item) &&
                  NullFlag(c, add[6], v.provisionalRespToH245Tunnelling, true) &&
                  PER::OptionalAddition(c, add[7], v.stimulusControl, Item) && PER::IgnoredAddition(c, add[8]);
         });
}

template <class C>
bool Code(C& c, UserData& v)
{
  bool ext = false;
  // The length range starts at 1, so a message without user information is expressed by leaving
  // user_data unset, not by an empty string.
  return c.Preamble(true, ext, nullptr, 0) && c.Integer(v.protocol_discriminator, 0, 255) &&
         c.OctetString(v.user_information, 1, 131) && PER::Extensions(c, ext);
}

template <class C>
bool Code(C& c, H323_UserInformation& v)
{
  bool opt[1] = {v.user_data.has_value()};
  bool ext = false;
  return c.Preamble(true, ext, opt, 1) && Code(c, v.h323_uu_pdu) && PER::Optional(c, opt[0], v.user_data, Item) &&
         PER::Extensions(c, ext);
}

// ---- Interface ----

PER::ObjectIdentifier ProtocolId(unsigned version)
{
  // The last arc is the version: 4 gives {0, 0, 8, 2250, 0, 4}. ProtocolVersion is the inverse.
  return {0, 0, 8, 2250, 0, version};
}

unsigned ProtocolVersion(const PER::ObjectIdentifier& id)
{
  // The size test comes first so that the six elements exist before they are looked at. A result
  // of 0 means the identifier has another prefix: {0, 0, 8, 2250, 0, 4} gives 4, {0, 0, 8, 245, 0,
  // 7} gives 0. Arcs after the sixth are ignored.
  if (id.size() < 6 || id[0] != 0 || id[1] != 0 || id[2] != 8 || id[3] != 2250 || id[4] != 0)
    return 0;
  return id[5];
}

TransportAddress TransportAddress::IPv4(const std::array<uint8_t, 4>& ip, uint16_t port)
{
  TransportAddress address;
  address.tag = Tag::ipAddress;
  address.ip = ip;
  address.port = port;
  return address;
}

bool TransportAddress::GetIPv4(std::array<uint8_t, 4>& address, uint16_t& number) const
{
  // Only a plain ipAddress counts: an ipSourceRoute is refused too, although it also uses ip and
  // port. On false the two output arguments are left as they were.
  if (tag != Tag::ipAddress)
    return false;
  address = ip;
  number = port;
  return true;
}

AliasAddress AliasAddress::DialledDigits(const std::string& digits)
{
  // Nothing is checked here. The digit alphabet and the length of 1 to 128 come into play only
  // when the alias is encoded.
  AliasAddress alias;
  alias.tag = Tag::dialledDigits;
  alias.text = digits;
  return alias;
}

AliasAddress AliasAddress::H323ID(const std::u16string& name)
{
  // The limit of 1 to 256 characters likewise applies at encoding, not here.
  AliasAddress alias;
  alias.tag = Tag::h323_ID;
  alias.h323_ID = name;
  return alias;
}

bool Encode(const H323_UserInformation& pdu, std::vector<uint8_t>& out, bool rootOnly)
{
  PER::Encoder e;
  // Must be set before Code runs, since the coding happens during that call.
  e.SetRootOnly(rootOnly);
  // The Code templates serve both directions and so take the value by non-const reference. The
  // cast relies on them not writing to it when given an Encoder, which is why SetFlag assigns for
  // decoders only; new templates have to keep to this.
  if (!Code(e, const_cast<H323_UserInformation&>(pdu)))
    return false;
  // Assigned only after success, so a failed call leaves the caller's buffer as it was.
  out = e.Complete();
  return true;
}

bool Decode(const uint8_t* data, size_t size, H323_UserInformation& pdu)
{
  // Reset first, because the templates take their starting flags from the value and leave absent
  // components alone; contents from an earlier use would otherwise survive. After a failure pdu
  // may be partly filled.
  pdu = H323_UserInformation();
  PER::Decoder d(data, size);
  return Code(d, pdu);
}

}  // namespace H225

// ---- The shared types, for the RAS messages ----

namespace H225 {

// The Code templates are defined in this source file, so other source files can link only to
// instantiations made here. A shared type needed elsewhere has to be added to this list, which
// emits it for the encoder and the decoder.
#define H225_SHARED_CODE(T)                        \
  template bool Code(PER::Encoder&, T&);           \
  template bool Code(PER::Decoder&, T&);
H225_SHARED_CODE(NonStandardParameter)
H225_SHARED_CODE(TransportAddress)
H225_SHARED_CODE(AliasAddress)
H225_SHARED_CODE(EndpointType)
H225_SHARED_CODE(VendorIdentifier)
H225_SHARED_CODE(CallIdentifier)
H225_SHARED_CODE(QseriesOptions)
#undef H225_SHARED_CODE

}  // namespace H225
