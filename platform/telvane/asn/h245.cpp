// H.245 messages in aligned PER. Each Code template follows its type in
// MULTIMEDIA-SYSTEM-CONTROL.asn; the Walk functions read, without keeping,
// the root alternatives an audio endpoint has no use for (video and data
// capabilities, H.222/H.223/V.76 parameters), so that a capability set or
// channel proposal that carries them still decodes.
#include "h245.h"

#include <algorithm>

namespace H245 {

using PER::Decoder;

// Wraps the overloaded Code templates in one function object, since an overload set cannot itself
// be passed as an argument. PER::Optional, PER::SequenceOf and the addition helpers take it as
// their element coder; the right overload is picked from the element type when the lambda is
// instantiated.
inline constexpr auto Item = [](auto& c, auto& v) { return Code(c, v); };

// WalkNonStandard is no template, so this overload must be declared before it. The other three are
// called by FunctionNotUnderstood, which stands above their definitions.
template <class C> bool Code(C& c, NonStandardParameter& v);
template <class C> bool Code(C& c, RequestMessage& v);
template <class C> bool Code(C& c, ResponseMessage& v);
template <class C> bool Code(C& c, CommandMessage& v);

namespace {

// ---- Walkers (decoding only) ----

using Walk = bool (*)(Decoder&);

// Reads the extension bit that opens an extensible SEQUENCE without optional components. The
// result must be handed to PER::Extensions after the last root component, otherwise additions sent
// by the peer would be taken for the bits of whatever comes next.
bool Extensible(Decoder& d, bool& ext)
{
  return d.Preamble(true, ext, nullptr, 0);
}

// Steps over a run of BOOLEAN components, one bit each. Adjacent flags of a SEQUENCE can be lumped
// into one count because nothing is kept of them, but the count has to be exact: one too few
// shifts everything read afterwards by a bit.
bool Booleans(Decoder& d, unsigned count)
{
  bool b = false;
  for (unsigned i = 0; i < count; ++i)
    if (!d.Boolean(b))
      return false;
  return true;
}

// The bounds are part of the wire format, not just a check. In aligned PER 1..127 takes a 7-bit
// field, 1..256 one aligned octet holding the value minus 1, and 1..448 two aligned octets. A
// wrong bound therefore misplaces all that follows, even when the value itself looks plausible.
bool Int(Decoder& d, int64_t lb, int64_t ub)
{
  int64_t v = 0;
  return d.Integer(v, lb, ub);
}

// For an OPTIONAL integer: when its presence bit was clear nothing is on the wire, so nothing is
// read and the walk goes on as a success.
bool OptInt(Decoder& d, bool present, int64_t lb, int64_t ub)
{
  return !present || Int(d, lb, ub);
}

bool WalkNonStandard(Decoder& d)
{
  NonStandardParameter v;
  return Code(d, v);
}

// A CHOICE of NULLs (and nothing else in the root).
bool WalkNullChoice(Decoder& d, unsigned rootCount, bool extensible)
{
  // Root alternatives are NULL and occupy no bits beyond the index. An alternative past the root
  // can come up only in an extensible CHOICE, and is wrapped in an open type whose length lets it
  // be skipped without knowing what it is.
  unsigned index = 0;
  if (!d.Index(index, rootCount, extensible))
    return false;
  return index < rootCount || d.SkipOpenType();
}

// The extension bit and the six presence bits come first, ahead of the components they describe.
// With only opt[0] set, the walk reads 11 booleans, one integer in 0..1073741823 and then the
// additions. The flags must be consumed in declaration order, as each of them selects a different
// range.
bool WalkH262(Decoder& d)
{
  bool ext = false, opt[6] = {};
  return d.Preamble(true, ext, opt, 6) && Booleans(d, 11) && OptInt(d, opt[0], 0, 1073741823) &&
         OptInt(d, opt[1], 0, 262143) && OptInt(d, opt[2], 0, 16383) && OptInt(d, opt[3], 0, 16383) &&
         OptInt(d, opt[4], 0, 15) && OptInt(d, opt[5], 0, 4294967295) && PER::Extensions(d, ext);
}

bool WalkIS11172Video(Decoder& d)
{
  bool ext = false, opt[6] = {};
  return d.Preamble(true, ext, opt, 6) && Booleans(d, 1) && OptInt(d, opt[0], 0, 1073741823) &&
         OptInt(d, opt[1], 0, 262143) && OptInt(d, opt[2], 0, 16383) && OptInt(d, opt[3], 0, 16383) &&
         OptInt(d, opt[4], 0, 15) && OptInt(d, opt[5], 0, 4294967295) && PER::Extensions(d, ext);
}

// Alternative 0 carries a nonstandard parameter, 1 to 6 are NULL and end with the index, and from
// 7 on the contents sit in an open type that is skipped.
bool WalkDataProtocolCapability(Decoder& d)
{
  unsigned index = 0;
  if (!d.Index(index, 7, true))
    return false;
  if (index == 0)
    return WalkNonStandard(d);
  return index < 7 || d.SkipOpenType();
}

// This CHOICE has no extension marker, so two alternatives cost a single bit. Index 0 is NULL;
// index 1 is an extensible SEQUENCE of 19 flags.
bool WalkT84Profile(Decoder& d)
{
  unsigned index = 0;
  if (!d.Index(index, 2, false))
    return false;
  if (index == 0)
    return true;
  bool ext = false;
  return Extensible(d, ext) && Booleans(d, 19) && PER::Extensions(d, ext);
}

// The application CHOICE sits between the extension bit and a bit rate that follows it whatever
// was chosen. Each case must therefore stop exactly at the end of its alternative, or the integer
// read at the end comes from the wrong place. Most alternatives consist of just a protocol CHOICE;
// 4 and 7 have one more component after it and 8 is NULL.
bool WalkDataApplicationCapability(Decoder& d)
{
  bool ext = false;
  unsigned index = 0;
  if (!Extensible(d, ext) || !d.Index(index, 10, true))
    return false;
  bool ok = false;
  std::vector<uint8_t> octets;
  switch (index) {
    case 0:
      ok = WalkNonStandard(d);
      break;
    case 4:  // t84
      ok = WalkDataProtocolCapability(d) && WalkT84Profile(d);
      break;
    case 7:  // nlpid
      ok = WalkDataProtocolCapability(d) && d.OctetString(octets);
      break;
    case 8:  // dsvdControl
      ok = true;
      break;
    case 1:
    case 2:
    case 3:
    case 5:
    case 6:
    case 9:
      ok = WalkDataProtocolCapability(d);
      break;
    default:
      ok = d.SkipOpenType();
  }
  return ok && Int(d, 0, 4294967295) && PER::Extensions(d, ext);
}

// Index 1 is NULL and needs no read of its own, which is why only 0 and the extension alternatives
// are handled.
bool WalkEncryptionMode(Decoder& d)
{
  unsigned index = 0;
  if (!d.Index(index, 2, true))
    return false;
  if (index == 0)
    return WalkNonStandard(d);
  return index < 2 || d.SkipOpenType();
}

bool WalkIS11172Audio(Decoder& d)
{
  bool ext = false;
  return Extensible(d, ext) && Booleans(d, 8) && Int(d, 1, 448) && PER::Extensions(d, ext);
}

bool WalkIS13818Audio(Decoder& d)
{
  bool ext = false;
  return Extensible(d, ext) && Booleans(d, 20) && Int(d, 1, 1130) && PER::Extensions(d, ext);
}

// The two leading optional components and the bit rate component are SEQUENCEs with extension bits
// of their own. They can share subExt because each is finished, additions included, before the
// next one is opened; ext belongs to the outer SEQUENCE and has to survive until the last call.
bool WalkVCCapability(Decoder& d)
{
  bool ext = false, opt[2] = {};
  if (!d.Preamble(true, ext, opt, 2))
    return false;
  bool subExt = false;
  if (opt[0] && !(Extensible(d, subExt) && Booleans(d, 9) && PER::Extensions(d, subExt)))
    return false;
  if (opt[1] && !(Extensible(d, subExt) && Int(d, 0, 65535) && Int(d, 0, 65535) && PER::Extensions(d, subExt)))
    return false;
  if (!Booleans(d, 2) || !Extensible(d, subExt))
    return false;
  unsigned type = 0;
  if (!d.Index(type, 2, false))
    return false;
  // Type 0 is a single rate, type 1 a pair of rates, both in 1..65535. The CHOICE has no extension
  // marker, so no third case can occur.
  if (type == 0 ? !Int(d, 1, 65535) : !(Int(d, 1, 65535) && Int(d, 1, 65535)))
    return false;
  return PER::Extensions(d, subExt) && PER::Extensions(d, ext);
}

// The count has no upper bound in the syntax. Each element reads at least its preamble, so a count
// larger than the data can hold ends at the first read that fails.
bool WalkH222Capability(Decoder& d)
{
  bool ext = false;
  size_t n = 0;
  if (!Extensible(d, ext) || !Int(d, 1, 256) || !d.Length(n, 0, PER::Unbounded))
    return false;
  for (size_t i = 0; i < n; ++i)
    if (!WalkVCCapability(d))
      return false;
  return PER::Extensions(d, ext);
}

bool WalkH223Capability(Decoder& d)
{
  bool ext = false;
  if (!Extensible(d, ext) || !Booleans(d, 10) || !Int(d, 0, 65535) || !Int(d, 0, 65535) || !Int(d, 0, 1023))
    return false;
  unsigned table = 0;
  if (!d.Index(table, 2, false))
    return false;
  // Table 0 is NULL, so there is nothing to read for it. Table 1 is an extensible SEQUENCE of
  // three integers whose additions must be passed before those of the outer SEQUENCE.
  if (table == 1) {
    bool subExt = false;
    if (!(Extensible(d, subExt) && Int(d, 1, 15) && Int(d, 2, 255) && Int(d, 2, 255) && PER::Extensions(d, subExt)))
      return false;
  }
  return PER::Extensions(d, ext);
}

// The last component is a nested SEQUENCE with one flag. Its additions come directly after that
// flag and the outer ones after them, hence the inner PER::Extensions call before the outer one.
bool WalkV76Capability(Decoder& d)
{
  bool ext = false, v75Ext = false;
  return Extensible(d, ext) && Booleans(d, 9) && Int(d, 2, 8191) && Booleans(d, 2) && Int(d, 1, 4095) &&
         Int(d, 1, 127) && Extensible(d, v75Ext) && Booleans(d, 1) && PER::Extensions(d, v75Ext) &&
         PER::Extensions(d, ext);
}

// The presence bits cover the third integer and the two octet strings; the first two integers are
// mandatory. The strings are read into a scratch vector merely to get past their length and
// contents.
bool WalkH222Parameters(Decoder& d)
{
  bool ext = false, opt[3] = {};
  std::vector<uint8_t> octets;
  return d.Preamble(true, ext, opt, 3) && Int(d, 0, 65535) && Int(d, 0, 8191) && OptInt(d, opt[0], 0, 8191) &&
         (!opt[1] || d.OctetString(octets)) && (!opt[2] || d.OctetString(octets)) && PER::Extensions(d, ext);
}

bool WalkH223Parameters(Decoder& d)
{
  bool ext = false;
  unsigned layer = 0;
  if (!Extensible(d, ext) || !d.Index(layer, 6, true))
    return false;
  // Layers 1 to 4 are NULL, so ok keeps its initial value for them. Layer 5 has two integers of
  // its own, and a layer of a later version is skipped as an open type. The flag after the CHOICE
  // is present in all cases.
  bool ok = true;
  if (layer == 0)
    ok = WalkNonStandard(d);
  else if (layer == 5)
    ok = Int(d, 0, 2) && Int(d, 0, 16777215);
  else if (layer > 5)
    ok = d.SkipOpenType();
  return ok && Booleans(d, 1) && PER::Extensions(d, ext);
}

// Three levels are interleaved here. The HDLC part is opened right after the outer extension bit
// and closed, additions included, before the next CHOICE of the outer SEQUENCE is read. Then come
// the mode and the V.75 part, and the outer additions are left to the end.
bool WalkV76Parameters(Decoder& d)
{
  bool ext = false, hdlcExt = false, v75Ext = false;
  if (!Extensible(d, ext) || !Extensible(d, hdlcExt) || !WalkNullChoice(d, 3, true) || !Int(d, 1, 4095) ||
      !Booleans(d, 1) || !PER::Extensions(d, hdlcExt) || !WalkNullChoice(d, 3, true) || !Booleans(d, 1))
    return false;
  unsigned mode = 0;
  if (!d.Index(mode, 2, true))
    return false;
  // Mode 0 carries a window size and a recovery CHOICE. Mode 1 is NULL, so it passes through both
  // branches without a read.
  if (mode == 0) {
    bool ermExt = false;
    if (!(Extensible(d, ermExt) && Int(d, 1, 127) && WalkNullChoice(d, 3, true) && PER::Extensions(d, ermExt)))
      return false;
  }
  else if (mode > 1 && !d.SkipOpenType())
    return false;
  return Extensible(d, v75Ext) && Booleans(d, 1) && PER::Extensions(d, v75Ext) && PER::Extensions(d, ext);
}

// One scratch buffer of 6 octets serves the three fields of 6, 4 and 2 octets, since their values
// are dropped. The fixed sizes have no length on the wire.
bool WalkIPXAddress(Decoder& d)
{
  bool ext = false;
  uint8_t octets[6];
  return Extensible(d, ext) && d.FixedOctets(octets, 6) && d.FixedOctets(octets, 4) && d.FixedOctets(octets, 2) &&
         PER::Extensions(d, ext);
}

bool WalkNetBios(Decoder& d)
{
  uint8_t octets[16];
  return d.FixedOctets(octets, 16);
}

// The route is a list of 4-octet hops whose count is unbounded in the syntax. A count beyond the
// available data stops at the first hop that cannot be read.
bool WalkSourceRoute(Decoder& d)
{
  bool ext = false;
  uint8_t octets[4];
  size_t n = 0;
  if (!Extensible(d, ext) || !WalkNullChoice(d, 2, false) || !d.FixedOctets(octets, 4) || !Int(d, 0, 65535) ||
      !d.Length(n, 0, PER::Unbounded))
    return false;
  for (size_t i = 0; i < n; ++i)
    if (!d.FixedOctets(octets, 4))
      return false;
  return PER::Extensions(d, ext);
}

// Carries a root alternative as an uninterpreted run of bits. PER gives such a value no length, so
// when decoding the walker is needed to find where it ends; when encoding the kept bits are
// written back and no walker is involved. The Nested object must be a named local, so that it
// lives until the call returns, and a refusal from it fails the value.
template <class C>
bool Raw(C& c, PER::RawBits& v, Walk walk)
{
  PER::Nested<C> nested(c);
  if (!nested)
    return false;
  if constexpr (C::IsDecoder)
    return c.Raw(v, walk);
  else
    return c.Raw(v, 0);
}

// An extension alternative of NULL type that we know by name.
template <class C>
bool NullAlternative(C& c)
{
  // A NULL has no bits, but as an extension alternative it still travels inside an open type with
  // a length. The callback therefore reads and writes nothing while OpenType handles the wrapper.
  // Returning true without this call would leave the wrapper in the stream.
  return c.OpenType([](auto&) { return true; });
}

// Channel numbers start at 1 here. Channel 0 is the H.245 control channel itself and is never
// opened by a message, so 0 fails in both directions instead of being passed on.
template <class C>
bool LogicalChannel(C& c, uint16_t& v)
{
  return c.Integer(v, 1, 65535);
}

// SEQUENCE { n X, ... } with nothing else we keep (and maybe additions we skip).
template <class C, class F>
bool ExtensibleWith(C& c, F&& root)
{
  // Stays false when encoding, so no additions are announced. When decoding, Preamble replaces it
  // and PER::Extensions passes over whatever the peer added. The root callback runs between the
  // two and must code exactly the root components, in wire order; a type with OPTIONAL root
  // components cannot use this helper, as no presence bits are declared.
  bool ext = false;
  return c.Preamble(true, ext, nullptr, 0) && root() && PER::Extensions(c, ext);
}

// For a SEQUENCE with an extension marker and no root components: a single extension bit on the
// wire when nothing was added.
template <class C>
bool EmptySequence(C& c)
{
  return ExtensibleWith(c, [] { return true; });
}

// The function-object form of LogicalChannel, as needed by PER::OptionalAddition. Port differs in
// admitting 0.
inline constexpr auto OptionalChannel = [](auto& c, uint16_t& v) { return c.Integer(v, 1, 65535); };
inline constexpr auto Port = [](auto& c, uint16_t& v) { return c.Integer(v, 0, 65535); };
inline constexpr auto Octets = [](auto& c, std::vector<uint8_t>& v) { return c.OctetString(v); };
inline constexpr auto Octets256 = [](auto& c, std::vector<uint8_t>& v) { return c.OctetString(v, 1, 256); };
inline constexpr auto NonStandards = [](auto& c, std::vector<NonStandardParameter>& v) {
  return PER::SequenceOf(c, v, 0, PER::Unbounded, Item);
};

const PER::Alphabet& SignalAlphabet()
{
  // Built on first use and kept for the life of the program, so the returned reference stays
  // valid. The size of the alphabet decides the width of a character: 17 characters need 5 bits,
  // which aligned PER rounds up to 8.
  static const PER::Alphabet alphabet("0123456789#*ABCD!");
  return alphabet;
}

}  // namespace

// ---- Common types ----

template <class C>
bool Code(C& c, NonStandardIdentifier& v)
{
  // Two alternatives without an extension marker, so one bit tells an object identifier from the
  // T.35 country, extension and manufacturer triple. There is no later alternative to keep, hence
  // no contents branch.
  if (!c.Index(v.tag, 2, false))
    return false;
  if (v.tag == NonStandardIdentifier::Tag::object)
    return c.ObjectId(v.object);
  return c.Integer(v.t35CountryCode, 0, 255) && c.Integer(v.t35Extension, 0, 255) &&
         c.Integer(v.manufacturerCode, 0, 65535);
}

template <class C>
bool Code(C& c, NonStandardParameter& v)
{
  return Code(c, v.nonStandardIdentifier) && c.OctetString(v.data);
}

template <class C>
bool Code(C& c, NonStandardMessage& v)
{
  return ExtensibleWith(c, [&] { return Code(c, v.nonStandardData); });
}

// The IP forms are decoded into fields. The other three root forms are kept as raw bits, which
// lets an address we cannot use be echoed unchanged. Alternatives of later versions arrive as open
// types and go to contents. Every branch consumes its value completely, because an address is
// usually followed by further components.
template <class C>
bool Code(C& c, UnicastAddress& v)
{
  using Tag = UnicastAddress::Tag;
  if (!c.Index(v.tag, 5, true))
    return false;
  switch (v.tag) {
    case Tag::iPAddress:
      return ExtensibleWith(c, [&] { return c.OctetString(v.network) && c.Integer(v.tsapIdentifier, 0, 65535); });
    case Tag::iP6Address:
      return ExtensibleWith(c, [&] { return c.OctetString(v.network6) && c.Integer(v.tsapIdentifier, 0, 65535); });
    case Tag::iPXAddress:
      return Raw(c, v.raw, WalkIPXAddress);
    case Tag::netBios:
      return Raw(c, v.raw, WalkNetBios);
    case Tag::iPSourceRouteAddress:
      return Raw(c, v.raw, WalkSourceRoute);
    default:
      return c.RawOpenType(v.contents);
  }
}

// Has the same two IP forms as the unicast address but a root of only 2, so the index takes fewer
// bits and the two types cannot share one CHOICE coder.
template <class C>
bool Code(C& c, MulticastAddress& v)
{
  using Tag = MulticastAddress::Tag;
  if (!c.Index(v.tag, 2, true))
    return false;
  switch (v.tag) {
    case Tag::iPAddress:
      return ExtensibleWith(c, [&] { return c.OctetString(v.network) && c.Integer(v.tsapIdentifier, 0, 65535); });
    case Tag::iP6Address:
      return ExtensibleWith(c, [&] { return c.OctetString(v.network6) && c.Integer(v.tsapIdentifier, 0, 65535); });
    default:
      return c.RawOpenType(v.contents);
  }
}

template <class C>
bool Code(C& c, TransportAddress& v)
{
  using Tag = TransportAddress::Tag;
  if (!c.Index(v.tag, 2, true))
    return false;
  switch (v.tag) {
    case Tag::unicastAddress:
      return Code(c, v.unicastAddress);
    case Tag::multicastAddress:
      return Code(c, v.multicastAddress);
  }
  // Reached for alternatives beyond the two of the root. The switch has no default, so a compiler
  // can warn when an enumerator is added without a case.
  return c.RawOpenType(v.contents);
}

template <class C>
bool Code(C& c, TerminalLabel& v)
{
  return ExtensibleWith(c, [&] { return c.Integer(v.mcuNumber, 0, 192) && c.Integer(v.terminalNumber, 0, 192); });
}

// ---- Capabilities ----

template <class C>
bool Code(C& c, GSMAudioCapability& v)
{
  return ExtensibleWith(
      c, [&] { return c.Integer(v.audioUnitSize, 1, 256) && c.Boolean(v.comfortNoise) && c.Boolean(v.scrambled); });
}

// The root count of 14 separates two encodings of the same field. G.729 writes its frame count
// directly, while the Annex B variants are extension alternatives and wrap the same 1..256 integer
// in an open type. A count of 20 is sent as the octet 19 in both, but the second has a length in
// front. Moving a tag between the groups breaks interworking. AudioCapability::HasFrames lists the
// tags that use frames and must be kept in step.
template <class C>
bool Code(C& c, AudioCapability& v)
{
  using Tag = AudioCapability::Tag;
  if (!c.Index(v.tag, 14, true))
    return false;
  switch (v.tag) {
    case Tag::nonStandard:
      return Code(c, v.nonStandard);
    case Tag::g711Alaw64k:
    case Tag::g711Alaw56k:
    case Tag::g711Ulaw64k:
    case Tag::g711Ulaw56k:
    case Tag::g722_64k:
    case Tag::g722_56k:
    case Tag::g722_48k:
    case Tag::g728:
    case Tag::g729:
    case Tag::g729AnnexA:
      return c.Integer(v.frames, 1, 256);
    case Tag::g7231:
      return c.Integer(v.g7231.maxAl_sduAudioFrames, 1, 256) && c.Boolean(v.g7231.silenceSuppression);
    case Tag::is11172AudioCapability:
      return Raw(c, v.raw, WalkIS11172Audio);
    case Tag::is13818AudioCapability:
      return Raw(c, v.raw, WalkIS13818Audio);
    case Tag::g729wAnnexB:
    case Tag::g729AnnexAwAnnexB:
      return c.OpenType([&](auto& s) { return s.Integer(v.frames, 1, 256); });
    case Tag::gsmFullRate:
    case Tag::gsmHalfRate:
    case Tag::gsmEnhancedFullRate:
      return c.OpenType([&](auto& s) { return Code(s, v.gsm); });
    default:
      return c.RawOpenType(v.contents);
  }
}

// Relies on the enumerators following wire order. Below 6 the alternatives other than nonStandard
// are NULL and end with the index. From 6 up to secureDTMF they are known NULL extensions, which
// still have an open-type wrapper to consume. Anything later is kept as octets.
template <class C>
bool Code(C& c, UserInputCapability& v)
{
  using Tag = UserInputCapability::Tag;
  if (!c.Index(v.tag, 6, true))
    return false;
  if (v.tag == Tag::nonStandard)
    return PER::SequenceOf(c, v.nonStandard, 1, 16, Item);
  if (static_cast<unsigned>(v.tag) < 6)
    return true;
  if (static_cast<unsigned>(v.tag) <= static_cast<unsigned>(Tag::secureDTMF))
    return NullAlternative(c);
  return c.RawOpenType(v.contents);
}

// The payload type is limited to the dynamic RTP range 96..127, so a capability set up with a
// static payload type fails to encode.
template <class C>
bool Code(C& c, AudioTelephonyEventCapability& v)
{
  return ExtensibleWith(
      c, [&] { return c.Integer(v.dynamicRTPPayloadType, 96, 127) && c.GeneralString(v.audioTelephoneEvent); });
}

template <class C>
bool Code(C& c, H261VideoCapability& v)
{
  // The presence flags are taken from the optionals for encoding and overwritten by Preamble when
  // decoding. Their order must match the order of the components on the wire. The same pattern is
  // used by the other types with OPTIONAL components.
  bool opt[2] = {v.qcifMPI.has_value(), v.cifMPI.has_value()};
  bool ext = false;
  // Range 1..4 gives a 2-bit field. H.263 uses 1..32, which is 5 bits, so the two lambdas are not
  // interchangeable although they look alike.
  auto mpi = [](auto& c, uint8_t& n) { return c.Integer(n, 1, 4); };
  return c.Preamble(true, ext, opt, 2) && PER::Optional(c, opt[0], v.qcifMPI, mpi) &&
         PER::Optional(c, opt[1], v.cifMPI, mpi) && c.Boolean(v.temporalSpatialTradeOffCapability) &&
         c.Integer(v.maxBitRate, 1, 19200) && c.Boolean(v.stillImageTransmission) && PER::Extensions(c, ext);
}

template <class C>
bool Code(C& c, H263VideoCapability& v)
{
  // The seven presence bits are sent together up front, but the components they announce are
  // split: the five picture intervals come before the bit rate and the flags, the last two after
  // them. The array follows the order of the components, so opt[5] and opt[6] are used only near
  // the end.
  bool opt[7] = {v.sqcifMPI.has_value(), v.qcifMPI.has_value(), v.cifMPI.has_value(), v.cif4MPI.has_value(),
                 v.cif16MPI.has_value(), v.hrd_B.has_value(), v.bppMaxKb.has_value()};
  bool ext = false;
  auto mpi = [](auto& c, uint8_t& n) { return c.Integer(n, 1, 32); };
  return c.Preamble(true, ext, opt, 7) && PER::Optional(c, opt[0], v.sqcifMPI, mpi) &&
         PER::Optional(c, opt[1], v.qcifMPI, mpi) && PER::Optional(c, opt[2], v.cifMPI, mpi) &&
         PER::Optional(c, opt[3], v.cif4MPI, mpi) && PER::Optional(c, opt[4], v.cif16MPI, mpi) &&
         c.Integer(v.maxBitRate, 1, 192400) && c.Boolean(v.unrestrictedVector) && c.Boolean(v.arithmeticCoding) &&
         c.Boolean(v.advancedPrediction) && c.Boolean(v.pbFrames) && c.Boolean(v.temporalSpatialTradeOffCapability) &&
         PER::Optional(c, opt[5], v.hrd_B, [](auto& c, uint32_t& n) { return c.Integer(n, 0, 524287); }) &&
         PER::Optional(c, opt[6], v.bppMaxKb, [](auto& c, uint16_t& n) { return c.Integer(n, 0, 65535); }) &&
         PER::Extensions(c, ext);
}

// Only H.261 and H.263 are taken apart. H.262 and IS 11172 video keep their bits in raw, using the
// walkers that know their length, and extension codecs keep the octets of their open type.
template <class C>
bool Code(C& c, VideoCapability& v)
{
  using Tag = VideoCapability::Tag;
  if (!c.Index(v.tag, 5, true))
    return false;
  switch (v.tag) {
    case Tag::nonStandard:
      return Code(c, v.nonStandard);
    case Tag::h261VideoCapability:
      return Code(c, v.h261);
    case Tag::h262VideoCapability:
      return Raw(c, v.raw, WalkH262);
    case Tag::h263VideoCapability:
      return Code(c, v.h263);
    case Tag::is11172VideoCapability:
      return Raw(c, v.raw, WalkIS11172Video);
    default:
      return c.RawOpenType(v.contents);
  }
}

// Direction is carried by the tag alone: the receive, transmit and two-way variants of a medium
// share one member. User input and telephony events are extension alternatives and hence wrapped
// in an open type; coding them in place as the root ones are would drop the length the peer
// expects.
template <class C>
bool Code(C& c, Capability& v)
{
  using Tag = Capability::Tag;
  if (!c.Index(v.tag, 12, true))
    return false;
  switch (v.tag) {
    case Tag::nonStandard:
      return Code(c, v.nonStandard);
    case Tag::receiveVideoCapability:
    case Tag::transmitVideoCapability:
    case Tag::receiveAndTransmitVideoCapability:
      return Code(c, v.video);
    case Tag::receiveAudioCapability:
    case Tag::transmitAudioCapability:
    case Tag::receiveAndTransmitAudioCapability:
      return Code(c, v.audio);
    case Tag::receiveDataApplicationCapability:
    case Tag::transmitDataApplicationCapability:
    case Tag::receiveAndTransmitDataApplicationCapability:
      return Raw(c, v.raw, WalkDataApplicationCapability);
    case Tag::h233EncryptionTransmitCapability:
      return c.Boolean(v.h233EncryptionTransmit);
    case Tag::h233EncryptionReceiveCapability:
      return ExtensibleWith(c, [&] { return c.Integer(v.h233IVResponseTime, 0, 255); });
    case Tag::receiveUserInputCapability:
    case Tag::transmitUserInputCapability:
    case Tag::receiveAndTransmitUserInputCapability:
      return c.OpenType([&](auto& s) { return Code(s, v.userInput); });
    case Tag::receiveRTPAudioTelephonyEventCapability:
      return c.OpenType([&](auto& s) { return Code(s, v.audioTelephonyEvent); });
    default:
      return c.RawOpenType(v.contents);
  }
}

// Not extensible, hence the false passed to Preamble: the entry starts with its presence bit and
// no extension bit. An entry without a capability is legal; in H.245 it withdraws the capability
// sent earlier under that number.
template <class C>
bool Code(C& c, CapabilityTableEntry& v)
{
  bool opt[1] = {v.capability.has_value()};
  bool ext = false;
  return c.Preamble(false, ext, opt, 1) && c.Integer(v.capabilityTableEntryNumber, 1, 65535) &&
         PER::Optional(c, opt[0], v.capability, Item);
}

// Two levels of lists: the outer holds sets that can be used at the same time, the inner the
// alternatives of one set. {{1, 2}, {5}} means entry 1 or 2 together with entry 5. Both lists must
// have 1 to 256 members when present, and like the table entry this type has no extension bit.
template <class C>
bool Code(C& c, CapabilityDescriptor& v)
{
  bool opt[1] = {v.simultaneousCapabilities.has_value()};
  bool ext = false;
  auto alternatives = [](auto& c, AlternativeCapabilitySet& set) {
    return PER::SequenceOf(c, set, 1, 256, [](auto& c, uint16_t& n) { return c.Integer(n, 1, 65535); });
  };
  return c.Preamble(false, ext, opt, 1) && c.Integer(v.capabilityDescriptorNumber, 0, 255) &&
         PER::Optional(c, opt[0], v.simultaneousCapabilities,
                       [&](auto& c, auto& sets) { return PER::SequenceOf(c, sets, 1, 256, alternatives); });
}

// The payload type follows the descriptor CHOICE although its presence bit was read before it. The
// result of the CHOICE is therefore collected in ok instead of being returned from the switch, so
// that the payload type and the additions are still coded.
template <class C>
bool Code(C& c, RTPPayloadType& v)
{
  using Tag = RTPPayloadType::Tag;
  bool opt[1] = {v.payloadType.has_value()};
  bool ext = false;
  if (!c.Preamble(true, ext, opt, 1) || !c.Index(v.tag, 3, true))
    return false;
  bool ok = false;
  switch (v.tag) {
    case Tag::nonStandardIdentifier:
      ok = Code(c, v.nonStandardIdentifier);
      break;
    case Tag::rfc_number:
      // The range has an extension marker of its own: one bit tells whether the number lies in
      // 1..32768. RFC 2833 is sent in the constrained form; a number above 32768 takes the
      // unconstrained form.
      ok = c.ExtensibleInteger(v.rfc_number, 1, 32768);
      break;
    case Tag::oid:
      ok = c.ObjectId(v.oid);
      break;
    default:
      ok = c.RawOpenType(v.contents);
  }
  return ok && PER::Optional(c, opt[0], v.payloadType, [](auto& c, uint8_t& p) { return c.Integer(p, 0, 127); }) &&
         PER::Extensions(c, ext);
}

template <class C>
bool Code(C& c, MediaDistributionCapability& v)
{
  bool opt[2] = {v.centralizedData.has_value(), v.distributedData.has_value()};
  bool ext = false;
  // Data applications are kept bit by bit through Raw. A list gives a count but no length per
  // element, so the walker has to find the end of each entry before the next can be read.
  auto data = [](auto& c, std::vector<PER::RawBits>& list) {
    return PER::SequenceOf(c, list, 0, PER::Unbounded,
                           [](auto& c, PER::RawBits& r) { return Raw(c, r, WalkDataApplicationCapability); });
  };
  return c.Preamble(true, ext, opt, 2) && c.Boolean(v.centralizedControl) && c.Boolean(v.distributedControl) &&
         c.Boolean(v.centralizedAudio) && c.Boolean(v.distributedAudio) && c.Boolean(v.centralizedVideo) &&
         c.Boolean(v.distributedVideo) && PER::Optional(c, opt[0], v.centralizedData, data) &&
         PER::Optional(c, opt[1], v.distributedData, data) && PER::Extensions(c, ext);
}

template <class C>
bool Code(C& c, MultipointCapability& v)
{
  return ExtensibleWith(c, [&] {
    return c.Boolean(v.multicastCapability) && c.Boolean(v.multiUniCastConference) &&
           PER::SequenceOf(c, v.mediaDistributionCapability, 0, PER::Unbounded, Item);
  });
}

template <class C>
bool Code(C& c, H2250Capability& v)
{
  // The last two additions are sent with every capability, so ext starts out true. The first two
  // are not kept, but their slots must stay: the position in this array is the position in the
  // addition bitmap, and removing one would make the peer read a flag as a different addition.
  bool add[4] = {false, false, true, true};
  bool ext = true;
  bool mcExt = false;
  // The packetization component is an extensible SEQUENCE inside this one, with an addition list
  // of its own. Its extension bit is set only when payload types are present, and its additions
  // are finished before those of the outer SEQUENCE start.
  bool packetizationAdd[1] = {v.rtpPayloadType.has_value()};
  bool packetizationExt = PER::Any(packetizationAdd, 1);
  return c.Preamble(true, ext, nullptr, 0) && c.Integer(v.maximumAudioDelayJitter, 0, 1023) &&
         Code(c, v.receiveMultipointCapability) && Code(c, v.transmitMultipointCapability) &&
         Code(c, v.receiveAndTransmitMultipointCapability) && c.Preamble(true, mcExt, nullptr, 0) &&
         c.Boolean(v.centralizedConferenceMC) && c.Boolean(v.decentralizedConferenceMC) &&
         PER::Extensions(c, mcExt) && c.Boolean(v.rtcpVideoControlCapability) &&
         c.Preamble(true, packetizationExt, nullptr, 0) && c.Boolean(v.h261aVideoPacketization) &&
         PER::Extensions(c, packetizationExt, packetizationAdd, 1,
                         [&] {
                           return PER::OptionalAddition(c, packetizationAdd[0], v.rtpPayloadType, [](auto& s, auto& list) {
                             return PER::SequenceOf(s, list, 1, 256, Item);
                           });
                         }) &&
         PER::Extensions(c, ext, add, 4, [&] {
           return PER::IgnoredAddition(c, add[0]) && PER::IgnoredAddition(c, add[1]) &&
                  PER::Addition(c, add[2], v.logicalChannelSwitchingCapability, [](auto& s, bool& b) { return s.Boolean(b); }) &&
                  PER::Addition(c, add[3], v.t120DynamicPortCapability, [](auto& s, bool& b) { return s.Boolean(b); });
         });
}

// H.225.0 multiplexing, the one used over IP, is an extension alternative and is therefore coded
// inside an open type. The three root alternatives are kept as raw bits.
template <class C>
bool Code(C& c, MultiplexCapability& v)
{
  using Tag = MultiplexCapability::Tag;
  if (!c.Index(v.tag, 4, true))
    return false;
  switch (v.tag) {
    case Tag::nonStandard:
      return Code(c, v.nonStandard);
    case Tag::h222Capability:
      return Raw(c, v.raw, WalkH222Capability);
    case Tag::h223Capability:
      return Raw(c, v.raw, WalkH223Capability);
    case Tag::v76Capability:
      return Raw(c, v.raw, WalkV76Capability);
    case Tag::h2250Capability:
      return c.OpenType([&](auto& s) { return Code(s, v.h2250Capability); });
    default:
      return c.RawOpenType(v.contents);
  }
}

// The three optional parts are announced before the sequence number. Each list must hold 1 to 256
// entries when present, so an empty table has to be left out by leaving its optional unset. The
// one known addition is passed over and not sent.
template <class C>
bool Code(C& c, TerminalCapabilitySet& v)
{
  bool opt[3] = {v.multiplexCapability.has_value(), v.capabilityTable.has_value(),
                 v.capabilityDescriptors.has_value()};
  bool add[1] = {false};
  bool ext = false;
  return c.Preamble(true, ext, opt, 3) && c.Integer(v.sequenceNumber, 0, 255) &&
         c.ObjectId(v.protocolIdentifier) && PER::Optional(c, opt[0], v.multiplexCapability, Item) &&
         PER::Optional(c, opt[1], v.capabilityTable,
                       [](auto& c, auto& table) { return PER::SequenceOf(c, table, 1, 256, Item); }) &&
         PER::Optional(c, opt[2], v.capabilityDescriptors,
                       [](auto& c, auto& list) { return PER::SequenceOf(c, list, 1, 256, Item); }) &&
         PER::Extensions(c, ext, add, 1, [&] { return PER::IgnoredAddition(c, add[0]); });
}

template <class C>
bool Code(C& c, TerminalCapabilitySetAck& v)
{
  return ExtensibleWith(c, [&] { return c.Integer(v.sequenceNumber, 0, 255); });
}

template <class C>
bool Code(C& c, TerminalCapabilitySetReject& v)
{
  using Cause = TerminalCapabilitySetReject::Cause;
  return ExtensibleWith(c, [&] {
    if (!c.Integer(v.sequenceNumber, 0, 255) || !c.Index(v.cause, 4, true))
      return false;
    if (v.cause != Cause::tableEntryCapacityExceeded)
      return static_cast<unsigned>(v.cause) < 4 || c.RawOpenType(v.contents);
    // A nested CHOICE mapped onto an optional: index 0 carries the highest entry number processed,
    // index 1 is the NULL for none processed. When encoding, the optional picks the index; when
    // decoding, the index read replaces this starting value and decides whether the optional is
    // filled.
    unsigned exceeded = v.highestEntryNumberProcessed ? 0 : 1;
    if (!c.Index(exceeded, 2, false))
      return false;
    if (exceeded == 1) {
      // Clears the field when decoding. When encoding, index 1 was chosen because the optional is
      // already empty, so a message passed to Encode as const is not altered.
      v.highestEntryNumberProcessed.reset();
      return true;
    }
    // Must not run when encoding: emplace would replace the number about to be written with 0,
    // which is outside 1..65535.
    if constexpr (C::IsDecoder)
      v.highestEntryNumberProcessed.emplace();
    return c.Integer(*v.highestEntryNumberProcessed, 1, 65535);
  });
}

// ---- Master-slave determination ----

template <class C>
bool Code(C& c, MasterSlaveDetermination& v)
{
  // The determination number is 24 bits wide, 0..16777215. A number drawn as a full 32-bit value
  // has to be reduced first, or encoding fails.
  return ExtensibleWith(c, [&] {
    return c.Integer(v.terminalType, 0, 255) && c.Integer(v.statusDeterminationNumber, 0, 16777215);
  });
}

template <class C>
bool Code(C& c, MasterSlaveDeterminationAck& v)
{
  // The decision has two values and no extension marker, so it is one bit and nothing follows it.
  return ExtensibleWith(c, [&] { return c.Index(v.decision, 2, false); });
}

template <class C>
bool Code(C& c, MasterSlaveDeterminationReject& v)
{
  return ExtensibleWith(c, [&] { return PER::NullChoice(c, v.cause, 1); });
}

// ---- Logical channels ----

template <class C>
bool Code(C& c, MediaPacketization& v)
{
  using Tag = MediaPacketization::Tag;
  // With a single root alternative the index itself needs no bits: only the extension bit is sent.
  // The RTP payload type is the first extension and is therefore coded in an open type.
  if (!c.Index(v.tag, 1, true))
    return false;
  if (v.tag == Tag::h261aVideoPacketization)
    return true;
  if (v.tag == Tag::rtpPayloadType)
    return c.OpenType([&](auto& s) { return Code(s, v.rtpPayloadType); });
  return c.RawOpenType(v.contents);
}

template <class C>
bool Code(C& c, H2250LogicalChannelParameters& v)
{
  // The ten flags are sent before the first component. The session ID is mandatory and has no
  // flag, although it stands between the components of opt[0] and opt[1]. Session 0 is allowed
  // here, in contrast to associatedSessionID, which starts at 1.
  bool opt[10] = {v.nonStandard.has_value(),
                  v.associatedSessionID.has_value(),
                  v.mediaChannel.has_value(),
                  v.mediaGuaranteedDelivery.has_value(),
                  v.mediaControlChannel.has_value(),
                  v.mediaControlGuaranteedDelivery.has_value(),
                  v.silenceSuppression.has_value(),
                  v.destination.has_value(),
                  v.dynamicRTPPayloadType.has_value(),
                  v.mediaPacketization.has_value()};
  // Only the third addition is one we send. With source set, ext is true and the bitmap marks the
  // third slot alone; without it the value ends after the root.
  bool add[3] = {false, false, v.source.has_value()};
  bool ext = PER::Any(add, 3);
  auto boolean = [](auto& c, bool& b) { return c.Boolean(b); };
  return c.Preamble(true, ext, opt, 10) && PER::Optional(c, opt[0], v.nonStandard, NonStandards) &&
         c.Integer(v.sessionID, 0, 255) &&
         PER::Optional(c, opt[1], v.associatedSessionID, [](auto& c, uint8_t& s) { return c.Integer(s, 1, 255); }) &&
         PER::Optional(c, opt[2], v.mediaChannel, Item) &&
         PER::Optional(c, opt[3], v.mediaGuaranteedDelivery, boolean) &&
         PER::Optional(c, opt[4], v.mediaControlChannel, Item) &&
         PER::Optional(c, opt[5], v.mediaControlGuaranteedDelivery, boolean) &&
         PER::Optional(c, opt[6], v.silenceSuppression, boolean) && PER::Optional(c, opt[7], v.destination, Item) &&
         PER::Optional(c, opt[8], v.dynamicRTPPayloadType, [](auto& c, uint8_t& p) { return c.Integer(p, 96, 127); }) &&
         PER::Optional(c, opt[9], v.mediaPacketization, Item) && PER::Extensions(c, ext, add, 3, [&] {
           return PER::IgnoredAddition(c, add[0]) && PER::IgnoredAddition(c, add[1]) &&
                  PER::OptionalAddition(c, add[2], v.source, Item);
         });
}

namespace {

using MuxTag = MultiplexParameters::Tag;

// The alternatives of one multiplexParameters CHOICE, in wire order.
struct MuxChoice {
  // Maps a position on the wire to a tag. The same tag has different positions in different
  // CHOICEs, so the tag cannot be written as the index the way the other types do. Entries from
  // rootCount up to count are known extensions; indices from count on belong to later versions.
  const MuxTag* alternatives;
  unsigned rootCount;
  unsigned count;
};

// H.225.0 parameters stand at index 3 here, index 2 in ReverseMux and index 1 in AckReverseMux. In
// each of them that is the first position after the root, so they are coded as an open type in all
// three.
constexpr MuxTag ForwardMux[] = {MuxTag::h222LogicalChannelParameters, MuxTag::h223LogicalChannelParameters,
                                 MuxTag::v76LogicalChannelParameters, MuxTag::h2250LogicalChannelParameters,
                                 MuxTag::none};
constexpr MuxTag ReverseMux[] = {MuxTag::h223LogicalChannelParameters, MuxTag::v76LogicalChannelParameters,
                                 MuxTag::h2250LogicalChannelParameters};
constexpr MuxTag AckReverseMux[] = {MuxTag::h222LogicalChannelParameters, MuxTag::h2250LogicalChannelParameters};

constexpr MuxChoice Forward{ForwardMux, 3, 5};
constexpr MuxChoice Reverse{ReverseMux, 2, 3};
constexpr MuxChoice AckReverse{AckReverseMux, 1, 2};

// Codes one multiplexParameters CHOICE through the given table. Encoding H.225.0 parameters with
// Reverse finds index 2, equal to its root count of 2, so an extension index is written followed
// by an open type. Encoding H.222 parameters with Reverse finds no entry and fails before anything
// is written.
template <class C>
bool CodeMux(C& c, MultiplexParameters& v, const MuxChoice& choice)
{
  unsigned index = v.unknownIndex;
  if constexpr (!C::IsDecoder) {
    // An unknown alternative goes back under the index it came with. That index must lie outside
    // the table: with Forward, 5 is accepted but 3 is refused, since a peer would read it as
    // H.225.0 parameters.
    if (v.tag != MuxTag::unknown) {
      index = choice.count;
      for (unsigned i = 0; i < choice.count; ++i)
        if (choice.alternatives[i] == v.tag)
          index = i;
      if (index == choice.count)
        return false;  // not allowed in this direction
    }
    else if (index < choice.count)
      return false;
  }
  if (!c.Index(index, choice.rootCount, true))
    return false;
  // The tag must be set before the switch, which selects the member by it. For example index 5
  // read with Forward becomes unknown with unknownIndex 5, and the contents are kept as octets for
  // sending back.
  if constexpr (C::IsDecoder) {
    v.tag = index < choice.count ? choice.alternatives[index] : MuxTag::unknown;
    v.unknownIndex = index < choice.count ? 0 : index;
  }
  switch (v.tag) {
    case MuxTag::h222LogicalChannelParameters:
      return Raw(c, v.raw, WalkH222Parameters);
    case MuxTag::h223LogicalChannelParameters:
      return Raw(c, v.raw, WalkH223Parameters);
    case MuxTag::v76LogicalChannelParameters:
      return Raw(c, v.raw, WalkV76Parameters);
    case MuxTag::h2250LogicalChannelParameters:
      return c.OpenType([&](auto& s) { return Code(s, v.h2250LogicalChannelParameters); });
    case MuxTag::none:
      return NullAlternative(c);
    case MuxTag::unknown:
      break;
  }
  return c.RawOpenType(v.contents);
}

}  // namespace

// nullData ends with the index. Data and encryption modes are root alternatives and so have no
// length, which is why they go through a walker even though their fields are not used.
template <class C>
bool Code(C& c, DataType& v)
{
  using Tag = DataType::Tag;
  if (!c.Index(v.tag, 6, true))
    return false;
  switch (v.tag) {
    case Tag::nonStandard:
      return Code(c, v.nonStandard);
    case Tag::nullData:
      return true;
    case Tag::videoData:
      return Code(c, v.videoData);
    case Tag::audioData:
      return Code(c, v.audioData);
    case Tag::data:
      return Raw(c, v.raw, WalkDataApplicationCapability);
    case Tag::encryptionData:
      return Raw(c, v.raw, WalkEncryptionMode);
    default:
      return c.RawOpenType(v.contents);
  }
}

// The port comes first, then the data type and the multiplex parameters. The data type does not
// limit the multiplex parameters here; whether the two fit together is for the caller to judge.
// Both additions are channel numbers and are sent only when set, so a plain proposal has a clear
// extension bit.
template <class C>
bool Code(C& c, ForwardLogicalChannelParameters& v)
{
  bool opt[1] = {v.portNumber.has_value()};
  bool add[2] = {v.forwardLogicalChannelDependency.has_value(), v.replacementFor.has_value()};
  bool ext = PER::Any(add, 2);
  return c.Preamble(true, ext, opt, 1) && PER::Optional(c, opt[0], v.portNumber, Port) && Code(c, v.dataType) &&
         CodeMux(c, v.multiplexParameters, Forward) && PER::Extensions(c, ext, add, 2, [&] {
           return PER::OptionalAddition(c, add[0], v.forwardLogicalChannelDependency, OptionalChannel) &&
                  PER::OptionalAddition(c, add[1], v.replacementFor, OptionalChannel);
         });
}

// Unlike the forward direction there is no port number, and the multiplex parameters are optional.
// The Reverse table is required: with Forward the same parameters would get index 3 instead of 2.
template <class C>
bool Code(C& c, ReverseLogicalChannelParameters& v)
{
  bool opt[1] = {v.multiplexParameters.has_value()};
  bool add[2] = {v.reverseLogicalChannelDependency.has_value(), v.replacementFor.has_value()};
  bool ext = PER::Any(add, 2);
  return c.Preamble(true, ext, opt, 1) && Code(c, v.dataType) &&
         PER::Optional(c, opt[0], v.multiplexParameters, [](auto& c, auto& m) { return CodeMux(c, m, Reverse); }) &&
         PER::Extensions(c, ext, add, 2, [&] {
           return PER::OptionalAddition(c, add[0], v.reverseLogicalChannelDependency, OptionalChannel) &&
                  PER::OptionalAddition(c, add[1], v.replacementFor, OptionalChannel);
         });
}

// The presence of the reverse parameters is what makes a channel bidirectional. The three known
// additions are passed over when decoding and not sent, so an OpenLogicalChannel that was decoded
// and encoded again loses them.
template <class C>
bool Code(C& c, OpenLogicalChannel& v)
{
  bool opt[1] = {v.reverseLogicalChannelParameters.has_value()};
  bool add[3] = {false, false, false};
  bool ext = false;
  return c.Preamble(true, ext, opt, 1) && LogicalChannel(c, v.forwardLogicalChannelNumber) &&
         Code(c, v.forwardLogicalChannelParameters) &&
         PER::Optional(c, opt[0], v.reverseLogicalChannelParameters, Item) && PER::Extensions(c, ext, add, 3, [&] {
           return PER::IgnoredAddition(c, add[0]) && PER::IgnoredAddition(c, add[1]) &&
                  PER::IgnoredAddition(c, add[2]);
         });
}

template <class C>
bool Code(C& c, H2250LogicalChannelAckParameters& v)
{
  bool opt[5] = {v.nonStandard.has_value(), v.sessionID.has_value(), v.mediaChannel.has_value(),
                 v.mediaControlChannel.has_value(), v.dynamicRTPPayloadType.has_value()};
  // flowControlToZero goes out in every acknowledgement, so the extension bit is set even when no
  // port number is given. When an older peer leaves it out, the flag keeps the value the structure
  // was created with.
  bool add[2] = {true, v.portNumber.has_value()};
  bool ext = true;
  return c.Preamble(true, ext, opt, 5) && PER::Optional(c, opt[0], v.nonStandard, NonStandards) &&
         PER::Optional(c, opt[1], v.sessionID, [](auto& c, uint8_t& s) { return c.Integer(s, 1, 255); }) &&
         PER::Optional(c, opt[2], v.mediaChannel, Item) && PER::Optional(c, opt[3], v.mediaControlChannel, Item) &&
         PER::Optional(c, opt[4], v.dynamicRTPPayloadType, [](auto& c, uint8_t& p) { return c.Integer(p, 96, 127); }) &&
         PER::Extensions(c, ext, add, 2, [&] {
           return PER::Addition(c, add[0], v.flowControlToZero, [](auto& s, bool& b) { return s.Boolean(b); }) &&
                  PER::OptionalAddition(c, add[1], v.portNumber, Port);
         });
}

// Uses the AckReverse table, whose root holds only the H.222 parameters. The acknowledgement thus
// has neither H.223 nor V.76 parameters, and encoding those tags here fails.
template <class C>
bool Code(C& c, OpenLogicalChannelAck::ReverseParameters& v)
{
  bool opt[2] = {v.portNumber.has_value(), v.multiplexParameters.has_value()};
  bool add[1] = {v.replacementFor.has_value()};
  bool ext = PER::Any(add, 1);
  return c.Preamble(true, ext, opt, 2) && LogicalChannel(c, v.reverseLogicalChannelNumber) &&
         PER::Optional(c, opt[0], v.portNumber, Port) &&
         PER::Optional(c, opt[1], v.multiplexParameters, [](auto& c, auto& m) { return CodeMux(c, m, AckReverse); }) &&
         PER::Extensions(c, ext, add, 1,
                         [&] { return PER::OptionalAddition(c, add[0], v.replacementFor, OptionalChannel); });
}

template <class C>
bool Code(C& c, OpenLogicalChannelAck& v)
{
  bool opt[1] = {v.reverseLogicalChannelParameters.has_value()};
  bool add[4] = {false, v.forwardMultiplexAckParameters.has_value(), false, false};
  bool ext = PER::Any(add, 4);
  // The addition is itself a CHOICE with one root alternative, the H.225.0 parameters. When
  // encoding, the index is 0 and the optional is known to be set, because add[1] was derived from
  // it. When decoding, the optional is created first, as Code needs an object to fill.
  auto ackParameters = [&](auto& s) {
    unsigned index = 0;
    if (!s.Index(index, 1, true))
      return false;
    if (index == 0) {
      if constexpr (std::decay_t<decltype(s)>::IsDecoder)
        v.forwardMultiplexAckParameters.emplace();
      return Code(s, *v.forwardMultiplexAckParameters);
    }
    // A kind of later versions: not ours to keep.
    v.forwardMultiplexAckParameters.reset();
    return s.SkipOpenType();
  };
  return c.Preamble(true, ext, opt, 1) && LogicalChannel(c, v.forwardLogicalChannelNumber) &&
         PER::Optional(c, opt[0], v.reverseLogicalChannelParameters, Item) && PER::Extensions(c, ext, add, 4, [&] {
           // The additions are coded in bitmap order. ackParameters is not a plain component coder
           // but handles the optional itself, so the open type is opened by hand under the test of
           // add[1] instead of through PER::OptionalAddition.
           return PER::IgnoredAddition(c, add[0]) && (!add[1] || c.OpenType(ackParameters)) &&
                  PER::IgnoredAddition(c, add[2]) && PER::IgnoredAddition(c, add[3]);
         });
}

template <class C>
bool Code(C& c, OpenLogicalChannelReject& v)
{
  // All six causes of the root are NULL, so the rejection is complete after the cause index.
  return ExtensibleWith(c, [&] { return LogicalChannel(c, v.forwardLogicalChannelNumber) && PER::NullChoice(c, v.cause, 6); });
}

template <class C>
bool Code(C& c, OpenLogicalChannelConfirm& v)
{
  return ExtensibleWith(c, [&] { return LogicalChannel(c, v.forwardLogicalChannelNumber); });
}

namespace {

// A reason CHOICE of NULLs whose one extension, networkErrorCode, is an INTEGER.
template <class C, class E>
bool CloseReasonChoice(C& c, PER::Choice<E>& reason, uint8_t& networkErrorCode, unsigned rootCount)
{
  // The root count also identifies the network error: with 3 root reasons it is index 3, with 4 it
  // is index 4. It is the first extension and holds an integer in an open type. Later reasons keep
  // their octets in reason.contents.
  if (!c.Index(reason.index, rootCount, true))
    return false;
  const unsigned index = static_cast<unsigned>(reason.index);
  if (index < rootCount)
    return true;
  if (index == rootCount)
    return c.OpenType([&](auto& s) { return s.Integer(networkErrorCode, 0, 255); });
  return c.RawOpenType(reason.contents);
}

}  // namespace

template <class C>
bool Code(C& c, CloseLogicalChannel& v)
{
  // The reason is an addition that we send with every request. A peer of an early version does not
  // send it; decoding then leaves reason and networkErrorCode at their initial values.
  bool add[1] = {true};
  bool ext = true;
  return c.Preamble(true, ext, nullptr, 0) && LogicalChannel(c, v.forwardLogicalChannelNumber) &&
         c.Index(v.source, 2, false) && PER::Extensions(c, ext, add, 1, [&] {
           return !add[0] || c.OpenType([&](auto& s) { return CloseReasonChoice(s, v.reason, v.networkErrorCode, 3); });
         });
}

template <class C>
bool Code(C& c, CloseLogicalChannelAck& v)
{
  return ExtensibleWith(c, [&] { return LogicalChannel(c, v.forwardLogicalChannelNumber); });
}

template <class C>
bool Code(C& c, RequestChannelClose& v)
{
  // The first addition is passed over, but its slot is needed to keep the reason in the second
  // position. This reason CHOICE has 4 root alternatives against the 3 of CloseLogicalChannel, so
  // the same index can mean different things in the two messages.
  bool add[2] = {false, true};
  bool ext = true;
  return c.Preamble(true, ext, nullptr, 0) && LogicalChannel(c, v.forwardLogicalChannelNumber) &&
         PER::Extensions(c, ext, add, 2, [&] {
           return PER::IgnoredAddition(c, add[0]) &&
                  (!add[1] ||
                   c.OpenType([&](auto& s) { return CloseReasonChoice(s, v.reason, v.networkErrorCode, 4); }));
         });
}

template <class C>
bool Code(C& c, RequestChannelCloseAck& v)
{
  return ExtensibleWith(c, [&] { return LogicalChannel(c, v.forwardLogicalChannelNumber); });
}

template <class C>
bool Code(C& c, RequestChannelCloseReject& v)
{
  return ExtensibleWith(c, [&] { return LogicalChannel(c, v.forwardLogicalChannelNumber) && PER::NullChoice(c, v.cause, 1); });
}

template <class C>
bool Code(C& c, RequestChannelCloseRelease& v)
{
  return ExtensibleWith(c, [&] { return LogicalChannel(c, v.forwardLogicalChannelNumber); });
}

// ---- Request mode ----

template <class C>
bool Code(C& c, RequestMode& v)
{
  // The extension bit and the modes go back as they came.
  return c.Preamble(true, v.extended, nullptr, 0) && c.Integer(v.sequenceNumber, 0, 255) &&
         c.RawToEnd(v.requestedModes);
}

// The response CHOICE has two NULL alternatives in its root. The sequence number repeats that of
// the request, which is how the requester matches the answer.
template <class C>
bool Code(C& c, RequestModeAck& v)
{
  return ExtensibleWith(c, [&] { return c.Integer(v.sequenceNumber, 0, 255) && PER::NullChoice(c, v.response, 2); });
}

template <class C>
bool Code(C& c, RequestModeReject& v)
{
  return ExtensibleWith(c, [&] { return c.Integer(v.sequenceNumber, 0, 255) && PER::NullChoice(c, v.cause, 3); });
}

// ---- Round trip delay, maintenance loops ----

template <class C>
bool Code(C& c, RoundTripDelayRequest& v)
{
  return ExtensibleWith(c, [&] { return c.Integer(v.sequenceNumber, 0, 255); });
}

template <class C>
bool Code(C& c, RoundTripDelayResponse& v)
{
  return ExtensibleWith(c, [&] { return c.Integer(v.sequenceNumber, 0, 255); });
}

// The system loop is NULL; the other two name the channel to be looped. An alternative of a later
// version is kept as octets, so that a rejection can return the same type it was asked for.
template <class C>
bool Code(C& c, MaintenanceLoopType& v)
{
  using Tag = MaintenanceLoopType::Tag;
  if (!c.Index(v.tag, 3, true))
    return false;
  switch (v.tag) {
    case Tag::systemLoop:
      return true;
    case Tag::mediaLoop:
    case Tag::logicalChannelLoop:
      return LogicalChannel(c, v.logicalChannelNumber);
  }
  return c.RawOpenType(v.contents);
}

template <class C>
bool Code(C& c, MaintenanceLoop& v)
{
  return ExtensibleWith(c, [&] { return Code(c, v.type); });
}

template <class C>
bool Code(C& c, MaintenanceLoopReject& v)
{
  return ExtensibleWith(c, [&] { return Code(c, v.type) && PER::NullChoice(c, v.cause, 1); });
}

// ---- Commands ----

template <class C>
bool Code(C& c, SendTerminalCapabilitySet& v)
{
  using Tag = SendTerminalCapabilitySet::Tag;
  if (!c.Index(v.tag, 2, true))
    return false;
  // The generic request asks for the complete set and is NULL. Only the specific request goes on
  // to the SEQUENCE below.
  if (v.tag == Tag::genericRequest)
    return true;
  if (v.tag != Tag::specificRequest)
    return c.RawOpenType(v.contents);
  // An unset list and an empty one differ: unset clears the presence bit, while an empty list is
  // outside the size limits of 1..65535 and 1..256.
  bool opt[2] = {v.capabilityTableEntryNumbers.has_value(), v.capabilityDescriptorNumbers.has_value()};
  bool ext = false;
  return c.Preamble(true, ext, opt, 2) && c.Boolean(v.multiplexCapability) &&
         PER::Optional(c, opt[0], v.capabilityTableEntryNumbers,
                       [](auto& c, auto& list) {
                         return PER::SequenceOf(c, list, 1, 65535, [](auto& c, uint16_t& n) { return c.Integer(n, 1, 65535); });
                       }) &&
         PER::Optional(c, opt[1], v.capabilityDescriptorNumbers,
                       [](auto& c, auto& list) {
                         return PER::SequenceOf(c, list, 1, 256, [](auto& c, uint8_t& n) { return c.Integer(n, 0, 255); });
                       }) &&
         PER::Extensions(c, ext);
}

template <class C>
bool Code(C& c, FlowControlCommand& v)
{
  using Scope = FlowControlCommand::Scope;
  return ExtensibleWith(c, [&] {
    if (!c.Index(v.scope, 3, false))
      return false;
    // The scope value has different ranges: channel numbers start at 1, resource IDs at 0. The
    // third scope, the whole multiplex, is NULL and leaves scopeValue unused.
    if (v.scope == Scope::logicalChannelNumber && !c.Integer(v.scopeValue, 1, 65535))
      return false;
    if (v.scope == Scope::resourceID && !c.Integer(v.scopeValue, 0, 65535))
      return false;
    // An empty optional stands for the NULL alternative, no restriction. The test looks at whether
    // a rate is present, not at its value, so a limit of 0, which stops the flow, is sent as index
    // 0 with the value 0 and is not confused with no limit.
    unsigned restriction = v.maximumBitRate ? 0 : 1;
    if (!c.Index(restriction, 2, false))
      return false;
    if (restriction == 1) {
      v.maximumBitRate.reset();
      return true;
    }
    // Creates the field to decode into. The encoder must not do this, as it would overwrite the
    // rate with 0 just before writing it.
    if constexpr (C::IsDecoder)
      v.maximumBitRate.emplace();
    return c.Integer(*v.maximumBitRate, 0, 16777215);
  });
}

// Disconnect is NULL. The GSTN options are a root alternative and are coded in place; the ISDN
// options were added as an extension and need the open type around the same kind of CHOICE.
template <class C>
bool Code(C& c, EndSessionCommand& v)
{
  using Tag = EndSessionCommand::Tag;
  if (!c.Index(v.tag, 3, true))
    return false;
  switch (v.tag) {
    case Tag::nonStandard:
      return Code(c, v.nonStandard);
    case Tag::disconnect:
      return true;
    case Tag::gstnOptions:
      return PER::NullChoice(c, v.gstnOptions, 5);
    case Tag::isdnOptions:
      return c.OpenType([&](auto& s) { return PER::NullChoice(s, v.isdnOptions, 3); });
    default:
      return c.RawOpenType(v.contents);
  }
}

// ---- Indications ----

template <class C>
bool Code(C& c, UserInputIndication::Signal& v)
{
  bool opt[2] = {v.duration.has_value(), v.rtp.has_value()};
  // The payload indication is a NULL addition: its presence bit is its whole value. The other
  // three slots are passed over when decoding and stay clear when encoding.
  bool add[4] = {v.rtpPayloadIndication, false, false, false};
  bool ext = PER::Any(add, 4);
  auto rtp = [](auto& c, UserInputIndication::SignalRtp& r) {
    bool rtpOpt[2] = {r.timestamp.has_value(), r.expirationTime.has_value()};
    bool rtpExt = false;
    auto time = [](auto& c, uint32_t& t) { return c.Integer(t, 0, 4294967295); };
    return c.Preamble(true, rtpExt, rtpOpt, 2) && PER::Optional(c, rtpOpt[0], r.timestamp, time) &&
           PER::Optional(c, rtpOpt[1], r.expirationTime, time) && LogicalChannel(c, r.logicalChannelNumber) &&
           PER::Extensions(c, rtpExt);
  };
  // The signal is a string of fixed length 1, so no length is sent, only the character. A
  // character outside the alphabet cannot be encoded.
  return c.Preamble(true, ext, opt, 2) && c.String(v.signalType, 1, 1, SignalAlphabet()) &&
         PER::Optional(c, opt[0], v.duration, [](auto& c, uint16_t& d) { return c.Integer(d, 1, 65535); }) &&
         PER::Optional(c, opt[1], v.rtp, rtp) && PER::Extensions(c, ext, add, 4, [&] {
           // Taken from the bitmap inside the callback, because add holds what the peer sent only
           // after PER::Extensions has read it.
           if constexpr (C::IsDecoder)
             v.rtpPayloadIndication = add[0];
           return PER::NullAddition(c, add[0]) && PER::IgnoredAddition(c, add[1]) &&
                  PER::IgnoredAddition(c, add[2]) && PER::IgnoredAddition(c, add[3]);
         });
}

template <class C>
bool Code(C& c, UserInputIndication::SignalUpdate& v)
{
  bool opt[1] = {v.rtpLogicalChannelNumber.has_value()};
  bool ext = false;
  // The duration is mandatory here and optional in Signal; both exclude 0. The RTP part is a
  // SEQUENCE holding just the channel number, so it is unpacked straight into the optional.
  return c.Preamble(true, ext, opt, 1) && c.Integer(v.duration, 1, 65535) &&
         PER::Optional(c, opt[0], v.rtpLogicalChannelNumber,
                       [](auto& c, uint16_t& n) { return ExtensibleWith(c, [&] { return LogicalChannel(c, n); }); }) &&
         PER::Extensions(c, ext);
}

template <class C>
bool Code(C& c, UserInputIndication::ExtendedAlphanumeric& v)
{
  // The indication is an OPTIONAL NULL in the root: one presence bit and no contents, so there is
  // no PER::Optional call for it. After decoding, the bit is copied back into the flag.
  bool opt[1] = {v.rtpPayloadIndication};
  bool add[1] = {false};
  bool ext = false;
  if (!c.Preamble(true, ext, opt, 1) || !c.GeneralString(v.alphanumeric))
    return false;
  if constexpr (C::IsDecoder)
    v.rtpPayloadIndication = opt[0];
  return PER::Extensions(c, ext, add, 1, [&] { return PER::IgnoredAddition(c, add[0]); });
}

// A plain alphanumeric string is a root alternative and coded in place. Signals, their updates and
// the extended string are extensions in open types, which lets a peer that does not know them step
// over them.
template <class C>
bool Code(C& c, UserInputIndication& v)
{
  using Tag = UserInputIndication::Tag;
  if (!c.Index(v.tag, 2, true))
    return false;
  switch (v.tag) {
    case Tag::nonStandard:
      return Code(c, v.nonStandard);
    case Tag::alphanumeric:
      return c.GeneralString(v.alphanumeric);
    case Tag::signal:
      return c.OpenType([&](auto& s) { return Code(s, v.signal); });
    case Tag::signalUpdate:
      return c.OpenType([&](auto& s) { return Code(s, v.signalUpdate); });
    case Tag::extendedAlphanumeric:
      return c.OpenType([&](auto& s) { return Code(s, v.extendedAlphanumeric); });
    default:
      return c.RawOpenType(v.contents);
  }
}

// Returns a whole message to its sender, so it runs the complete coder of the returned kind. There
// are three alternatives and no extension marker: an indication cannot be returned, and
// MakeFunctionNotUnderstood refuses it for that reason.
template <class C>
bool Code(C& c, FunctionNotUnderstood& v)
{
  using Tag = FunctionNotUnderstood::Tag;
  if (!c.Index(v.tag, 3, false))
    return false;
  switch (v.tag) {
    case Tag::request:
      return Code(c, v.request);
    case Tag::response:
      return Code(c, v.response);
    case Tag::command:
      return Code(c, v.command);
  }
  return false;
}

// returnedFunction is an octet string rather than a nested message, so the refused function can be
// returned even when its structure is not known here.
template <class C>
bool Code(C& c, FunctionNotSupported& v)
{
  bool opt[1] = {v.returnedFunction.has_value()};
  bool ext = false;
  return c.Preamble(true, ext, opt, 1) && PER::NullChoice(c, v.cause, 3) &&
         PER::Optional(c, opt[0], v.returnedFunction, Octets) && PER::Extensions(c, ext);
}

template <class C>
bool Code(C& c, VendorIdentification& v)
{
  bool opt[2] = {v.productNumber.has_value(), v.versionNumber.has_value()};
  bool ext = false;
  return c.Preamble(true, ext, opt, 2) && Code(c, v.vendor) && PER::Optional(c, opt[0], v.productNumber, Octets256) &&
         PER::Optional(c, opt[1], v.versionNumber, Octets256) && PER::Extensions(c, ext);
}

// ---- Messages ----

template <class C>
bool Code(C& c, RequestMessage& v)
{
  using Tag = RequestMessage::Tag;
  // Entered both from the top-level message and from FunctionNotUnderstood. The named object stays
  // alive through the whole switch, and a refusal fails the message before a bit is coded.
  PER::Nested<C> nested(c);
  if (!nested || !c.Index(v.tag, 11, true))
    return false;
  switch (v.tag) {
    case Tag::nonStandard:
      return Code(c, v.nonStandard);
    case Tag::masterSlaveDetermination:
      return Code(c, v.masterSlaveDetermination);
    case Tag::terminalCapabilitySet:
      return Code(c, v.terminalCapabilitySet);
    case Tag::openLogicalChannel:
      return Code(c, v.openLogicalChannel);
    case Tag::closeLogicalChannel:
      return Code(c, v.closeLogicalChannel);
    case Tag::requestChannelClose:
      return Code(c, v.requestChannelClose);
    case Tag::multiplexEntrySend:
    case Tag::requestMultiplexEntry:
      // No walker exists for the multiplex table messages, so their end cannot be found. They can
      // be kept to the end of the data because nothing follows a request in its message, nor in a
      // FunctionNotUnderstood. RawToEnd must not be used for a value that has components after it.
      return c.RawToEnd(v.raw);
    case Tag::requestMode:
      return Code(c, v.requestMode);
    case Tag::roundTripDelayRequest:
      return Code(c, v.roundTripDelayRequest);
    case Tag::maintenanceLoopRequest:
      return Code(c, v.maintenanceLoopRequest);
    default:
      return c.RawOpenType(v.contents);
  }
}

// The first 19 alternatives are the root. The four multiplex entry responses are kept to the end
// of the data, like the requests they answer, and ResponseMessage::Understood excludes them.
template <class C>
bool Code(C& c, ResponseMessage& v)
{
  using Tag = ResponseMessage::Tag;
  PER::Nested<C> nested(c);
  if (!nested || !c.Index(v.tag, 19, true))
    return false;
  switch (v.tag) {
    case Tag::nonStandard:
      return Code(c, v.nonStandard);
    case Tag::masterSlaveDeterminationAck:
      return Code(c, v.masterSlaveDeterminationAck);
    case Tag::masterSlaveDeterminationReject:
      return Code(c, v.masterSlaveDeterminationReject);
    case Tag::terminalCapabilitySetAck:
      return Code(c, v.terminalCapabilitySetAck);
    case Tag::terminalCapabilitySetReject:
      return Code(c, v.terminalCapabilitySetReject);
    case Tag::openLogicalChannelAck:
      return Code(c, v.openLogicalChannelAck);
    case Tag::openLogicalChannelReject:
      return Code(c, v.openLogicalChannelReject);
    case Tag::closeLogicalChannelAck:
      return Code(c, v.closeLogicalChannelAck);
    case Tag::requestChannelCloseAck:
      return Code(c, v.requestChannelCloseAck);
    case Tag::requestChannelCloseReject:
      return Code(c, v.requestChannelCloseReject);
    case Tag::multiplexEntrySendAck:
    case Tag::multiplexEntrySendReject:
    case Tag::requestMultiplexEntryAck:
    case Tag::requestMultiplexEntryReject:
      return c.RawToEnd(v.raw);
    case Tag::requestModeAck:
      return Code(c, v.requestModeAck);
    case Tag::requestModeReject:
      return Code(c, v.requestModeReject);
    case Tag::roundTripDelayResponse:
      return Code(c, v.roundTripDelayResponse);
    case Tag::maintenanceLoopAck:
      return Code(c, v.maintenanceLoopAck);
    case Tag::maintenanceLoopReject:
      return Code(c, v.maintenanceLoopReject);
    default:
      return c.RawOpenType(v.contents);
  }
}

// Encryption and miscellaneous commands decode successfully but only as raw bits. A caller
// therefore learns from CommandMessage::Understood, not from the result of Decode, that their
// contents were not interpreted.
template <class C>
bool Code(C& c, CommandMessage& v)
{
  using Tag = CommandMessage::Tag;
  PER::Nested<C> nested(c);
  if (!nested || !c.Index(v.tag, 7, true))
    return false;
  switch (v.tag) {
    case Tag::nonStandard:
      return Code(c, v.nonStandard);
    case Tag::maintenanceLoopOffCommand:
      return EmptySequence(c);
    case Tag::sendTerminalCapabilitySet:
      return Code(c, v.sendTerminalCapabilitySet);
    case Tag::encryptionCommand:
    case Tag::miscellaneousCommand:
      return c.RawToEnd(v.raw);
    case Tag::flowControlCommand:
      return Code(c, v.flowControlCommand);
    case Tag::endSessionCommand:
      return Code(c, v.endSessionCommand);
    default:
      return c.RawOpenType(v.contents);
  }
}

// The three release messages are empty apart from the extension bit, so the tag is all there is to
// keep. Vendor identification and function not supported are extension alternatives and have an
// open type around them.
template <class C>
bool Code(C& c, IndicationMessage& v)
{
  using Tag = IndicationMessage::Tag;
  if (!c.Index(v.tag, 14, true))
    return false;
  switch (v.tag) {
    case Tag::nonStandard:
      return Code(c, v.nonStandard);
    case Tag::functionNotUnderstood:
      return Code(c, v.functionNotUnderstood);
    case Tag::masterSlaveDeterminationRelease:
    case Tag::terminalCapabilitySetRelease:
    case Tag::requestModeRelease:
      return EmptySequence(c);
    case Tag::openLogicalChannelConfirm:
      return Code(c, v.openLogicalChannelConfirm);
    case Tag::requestChannelCloseRelease:
      return Code(c, v.requestChannelCloseRelease);
    case Tag::multiplexEntrySendRelease:
    case Tag::requestMultiplexEntryRelease:
    case Tag::miscellaneousIndication:
    case Tag::jitterIndication:
    case Tag::h223SkewIndication:
    case Tag::newATMVCIndication:
      return c.RawToEnd(v.raw);
    case Tag::userInput:
      return Code(c, v.userInput);
    case Tag::vendorIdentification:
      return c.OpenType([&](auto& s) { return Code(s, v.vendorIdentification); });
    case Tag::functionNotSupported:
      return c.OpenType([&](auto& s) { return Code(s, v.functionNotSupported); });
    default:
      return c.RawOpenType(v.contents);
  }
}

// The outermost CHOICE. With 4 root kinds, the first bits of a message are the extension bit and a
// 2-bit index. A fifth kind would be kept as octets under its own tag, and Understood answers
// false for it.
template <class C>
bool Code(C& c, MultimediaSystemControlMessage& v)
{
  using Tag = MultimediaSystemControlMessage::Tag;
  if (!c.Index(v.tag, 4, true))
    return false;
  switch (v.tag) {
    case Tag::request:
      return Code(c, v.request);
    case Tag::response:
      return Code(c, v.response);
    case Tag::command:
      return Code(c, v.command);
    case Tag::indication:
      return Code(c, v.indication);
  }
  return c.RawOpenType(v.contents);
}

// ---- Interface ----

PER::ObjectIdentifier ProtocolId(unsigned version)
{
  // The arcs of ITU-T Recommendation H.245 with the version last: version 7 gives {0, 0, 8, 245,
  // 0, 7}.
  return {0, 0, 8, 245, 0, version};
}

TransportAddress TransportAddress::IPv4(const std::array<uint8_t, 4>& ip, uint16_t port)
{
  TransportAddress address;
  address.tag = Tag::unicastAddress;
  address.unicastAddress.tag = UnicastAddress::Tag::iPAddress;
  address.unicastAddress.network = ip;
  address.unicastAddress.tsapIdentifier = port;
  return address;
}

// Succeeds for a unicast IPv4 address alone; multicast and the other address forms give false. ip
// and port are left untouched then, so the result must be checked before they are used.
bool TransportAddress::GetIPv4(std::array<uint8_t, 4>& ip, uint16_t& port) const
{
  if (tag != Tag::unicastAddress || unicastAddress.tag != UnicastAddress::Tag::iPAddress)
    return false;
  ip = unicastAddress.network;
  port = unicastAddress.tsapIdentifier;
  return true;
}

// Tells whether frames is the field coded for this tag. G.723.1 keeps its frame count in g7231 and
// the GSM codecs use an audio unit size, so both answer false. The list must match the cases of
// Code for AudioCapability that read or write frames.
bool AudioCapability::HasFrames() const
{
  switch (tag) {
    case Tag::g711Alaw64k:
    case Tag::g711Alaw56k:
    case Tag::g711Ulaw64k:
    case Tag::g711Ulaw56k:
    case Tag::g722_64k:
    case Tag::g722_56k:
    case Tag::g722_48k:
    case Tag::g728:
    case Tag::g729:
    case Tag::g729AnnexA:
    case Tag::g729wAnnexB:
    case Tag::g729AnnexAwAnnexB:
      return true;
    default:
      return false;
  }
}

// The direction has to be one of the three audio tags. The tag decides which member is coded, so
// with another one the audio set here would not be sent.
Capability Capability::Audio(Tag direction, const AudioCapability& audio)
{
  Capability capability;
  capability.tag = direction;
  capability.audio = audio;
  return capability;
}

Capability Capability::UserInput(Tag direction, UserInputCapability::Tag kind)
{
  Capability capability;
  capability.tag = direction;
  capability.userInput.tag = kind;
  return capability;
}

// The payload type is stored unchecked; a value outside 96..127 shows up only when the capability
// is encoded, as a failure there.
Capability Capability::TelephonyEvents(uint8_t payloadType, const std::string& events)
{
  Capability capability;
  capability.tag = Tag::receiveRTPAudioTelephonyEventCapability;
  capability.audioTelephonyEvent.dynamicRTPPayloadType = payloadType;
  capability.audioTelephonyEvent.audioTelephoneEvent = events;
  return capability;
}

bool Capability::IsAudio() const
{
  return tag == Tag::receiveAudioCapability || tag == Tag::transmitAudioCapability ||
         tag == Tag::receiveAndTransmitAudioCapability;
}

bool Capability::IsUserInput() const
{
  return tag == Tag::receiveUserInputCapability || tag == Tag::transmitUserInputCapability ||
         tag == Tag::receiveAndTransmitUserInputCapability;
}

// True when the contents were decoded into fields. The comparison works because tags follow wire
// order and communicationModeRequest is the first extension, index 11; of the 11 root requests the
// two multiplex table ones are excluded, as they are kept as raw bits.
bool RequestMessage::Understood() const
{
  return tag < Tag::communicationModeRequest && tag != Tag::multiplexEntrySend && tag != Tag::requestMultiplexEntry;
}

// Indices 10 to 13, the multiplex entry responses, form one contiguous block in wire order, which
// lets two comparisons exclude them. The limit of 19 is the first extension.
bool ResponseMessage::Understood() const
{
  return tag < Tag::communicationModeResponse &&
         (tag < Tag::multiplexEntrySendAck || tag > Tag::requestMultiplexEntryReject);
}

bool CommandMessage::Understood() const
{
  return tag < Tag::communicationModeCommand && tag != Tag::encryptionCommand && tag != Tag::miscellaneousCommand;
}

// Listed case by case, since a limit would not work here: two of the understood indications are
// extensions, while several root ones, such as jitterIndication, are only kept raw. An indication
// that gets its own decoder has to be added here too.
bool IndicationMessage::Understood() const
{
  switch (tag) {
    case Tag::nonStandard:
    case Tag::functionNotUnderstood:
    case Tag::masterSlaveDeterminationRelease:
    case Tag::terminalCapabilitySetRelease:
    case Tag::openLogicalChannelConfirm:
    case Tag::requestChannelCloseRelease:
    case Tag::requestModeRelease:
    case Tag::userInput:
    case Tag::vendorIdentification:
    case Tag::functionNotSupported:
      return true;
    default:
      return false;
  }
}

// The kind and the inner tag must agree, because each is coded from its own field. These four
// factories set both; the caller then fills the member that belongs to the tag.
MultimediaSystemControlMessage MultimediaSystemControlMessage::Request(RequestMessage::Tag t)
{
  MultimediaSystemControlMessage msg;
  msg.tag = Tag::request;
  msg.request.tag = t;
  return msg;
}

MultimediaSystemControlMessage MultimediaSystemControlMessage::Response(ResponseMessage::Tag t)
{
  MultimediaSystemControlMessage msg;
  msg.tag = Tag::response;
  msg.response.tag = t;
  return msg;
}

MultimediaSystemControlMessage MultimediaSystemControlMessage::Command(CommandMessage::Tag t)
{
  MultimediaSystemControlMessage msg;
  msg.tag = Tag::command;
  msg.command.tag = t;
  return msg;
}

MultimediaSystemControlMessage MultimediaSystemControlMessage::Indication(IndicationMessage::Tag t)
{
  MultimediaSystemControlMessage msg;
  msg.tag = Tag::indication;
  msg.indication.tag = t;
  return msg;
}

bool MultimediaSystemControlMessage::Understood() const
{
  switch (tag) {
    case Tag::request:
      return request.Understood();
    case Tag::response:
      return response.Understood();
    case Tag::command:
      return command.Understood();
    case Tag::indication:
      return indication.Understood();
  }
  return false;
}

namespace {

// N is deduced from the table, so the bound follows its length. An index past the end, as from a
// peer of a later version, gives a text such as "alternative 30" instead of reading outside the
// array.
template <size_t N>
std::string NameOf(const char* const (&names)[N], unsigned index)
{
  if (index < N)
    return names[index];
  return "alternative " + std::to_string(index);
}

// Indexed by the numeric tag, so this and the following tables must keep wire order, and a new
// name belongs at the end. Index 3 here is openLogicalChannel, which Name turns into "request
// openLogicalChannel".
const char* const RequestNames[] = {
    "nonStandard", "masterSlaveDetermination", "terminalCapabilitySet", "openLogicalChannel",
    "closeLogicalChannel", "requestChannelClose", "multiplexEntrySend", "requestMultiplexEntry", "requestMode",
    "roundTripDelayRequest", "maintenanceLoopRequest", "communicationModeRequest", "conferenceRequest",
    "multilinkRequest", "logicalChannelRateRequest", "genericRequest"};
const char* const ResponseNames[] = {
    "nonStandard", "masterSlaveDeterminationAck", "masterSlaveDeterminationReject", "terminalCapabilitySetAck",
    "terminalCapabilitySetReject", "openLogicalChannelAck", "openLogicalChannelReject", "closeLogicalChannelAck",
    "requestChannelCloseAck", "requestChannelCloseReject", "multiplexEntrySendAck", "multiplexEntrySendReject",
    "requestMultiplexEntryAck", "requestMultiplexEntryReject", "requestModeAck", "requestModeReject",
    "roundTripDelayResponse", "maintenanceLoopAck", "maintenanceLoopReject", "communicationModeResponse",
    "conferenceResponse", "multilinkResponse", "logicalChannelRateAcknowledge", "logicalChannelRateReject",
    "genericResponse"};
const char* const CommandNames[] = {
    "nonStandard", "maintenanceLoopOffCommand", "sendTerminalCapabilitySet", "encryptionCommand",
    "flowControlCommand", "endSessionCommand", "miscellaneousCommand", "communicationModeCommand",
    "conferenceCommand", "h223MultiplexReconfiguration", "newATMVCCommand", "mobileMultilinkReconfigurationCommand",
    "genericCommand"};
const char* const IndicationNames[] = {
    "nonStandard", "functionNotUnderstood", "masterSlaveDeterminationRelease", "terminalCapabilitySetRelease",
    "openLogicalChannelConfirm", "requestChannelCloseRelease", "multiplexEntrySendRelease",
    "requestMultiplexEntryRelease", "requestModeRelease", "miscellaneousIndication", "jitterIndication",
    "h223SkewIndication", "newATMVCIndication", "userInput", "h2250MaximumSkewIndication", "mcLocationIndication",
    "conferenceIndication", "vendorIdentification", "functionNotSupported", "multilinkIndication",
    "logicalChannelRateRelease", "flowControlIndication", "mobileMultilinkReconfigurationIndication",
    "genericIndication"};

}  // namespace

std::string MultimediaSystemControlMessage::Name() const
{
  switch (tag) {
    case Tag::request:
      return "request " + NameOf(RequestNames, unsigned(request.tag));
    case Tag::response:
      return "response " + NameOf(ResponseNames, unsigned(response.tag));
    case Tag::command:
      return "command " + NameOf(CommandNames, unsigned(command.tag));
    case Tag::indication:
      return "indication " + NameOf(IndicationNames, unsigned(indication.tag));
  }
  return "message kind " + std::to_string(unsigned(tag));
}

// Copies a request, response or command into an indication that returns it. The reply is
// overwritten before the message is read, so the two must be different objects. On false, for
// indications and unknown kinds, the reply holds an indication without returned contents and is
// not to be sent.
bool MakeFunctionNotUnderstood(const MultimediaSystemControlMessage& what, MultimediaSystemControlMessage& reply)
{
  using Tag = MultimediaSystemControlMessage::Tag;
  using Returned = FunctionNotUnderstood::Tag;
  reply = MultimediaSystemControlMessage::Indication(IndicationMessage::Tag::functionNotUnderstood);
  auto& fnu = reply.indication.functionNotUnderstood;
  switch (what.tag) {
    case Tag::request:
      fnu.tag = Returned::request;
      fnu.request = what.request;
      return true;
    case Tag::response:
      fnu.tag = Returned::response;
      fnu.response = what.response;
      return true;
    case Tag::command:
      fnu.tag = Returned::command;
      fnu.command = what.command;
      return true;
    default:
      return false;
  }
}

// Code takes a mutable reference because one template serves both directions, hence the cast.
// Encoding must therefore not change the message: field updates in the templates belong behind
// IsDecoder. The output is assigned only after everything was coded, so a failure leaves it as it
// was.
bool Encode(const MultimediaSystemControlMessage& msg, std::vector<uint8_t>& out)
{
  PER::Encoder e;
  if (!Code(e, const_cast<MultimediaSystemControlMessage&>(msg)))
    return false;
  out = e.Complete();
  return true;
}

bool Decode(const uint8_t* data, size_t size, MultimediaSystemControlMessage& msg, size_t* used)
{
  // Starting from a fresh message matters: fields that the peer omits are not written by the
  // decoder, and would otherwise keep values of the previous message. After a failure the message
  // may be partly filled.
  msg = MultimediaSystemControlMessage();
  PER::Decoder d(data, size);
  if (!Code(d, msg))
    return false;
  // Reports at least 1, so a caller stepping through several messages in one buffer always moves
  // forward. Written on success only.
  if (used != nullptr)
    *used = std::max<size_t>(d.OctetsUsed(), 1);
  return true;
}

// Writes a generic capability directly with the encoder. The five flags stand for the bit rate,
// the collapsing parameters and three components we do not send. Every parameter is written with
// its own preamble, identifier and value.
std::vector<uint8_t> EncodeGenericCapability(const PER::ObjectIdentifier& id, uint32_t maxBitRate,
                                             const std::vector<GenericParameterValue>& collapsing)
{
  PER::Encoder e;
  const bool opt[5] = {true, !collapsing.empty(), false, false, false};
  const bool ext = false;
  e.Preamble(true, ext, opt, 5);
  e.Index(0u, 4, true);  // capabilityIdentifier: standard
  e.ObjectId(id);
  e.Integer(maxBitRate, 0, 4294967295);
  // Must agree with opt[1]: an empty list is announced as absent, so not even a count of 0 may be
  // written.
  if (!collapsing.empty()) {
    e.LengthDeterminant(collapsing.size());
    for (const GenericParameterValue& p : collapsing) {
      const bool none[1] = {false};
      e.Preamble(true, ext, none, 1);
      e.Index(0u, 4, true);  // parameterIdentifier: standard
      e.Integer(p.id, 0, 127);
      e.Index(unsigned(p.kind), 8, true);
      // The range depends on the kind chosen by the index before it: a boolean array fits one
      // octet, while the others written here take two. The value 3 is thus 03 in the first case
      // and 00 03 in the second.
      e.Integer(p.value, 0, p.kind == GenericParameterValue::BooleanArray ? 255 : 65535);
    }
  }
  return e.Complete();
}

// Reads no further than the identifier, which is enough to recognise a codec; the bit rate and
// parameters after it are not checked. Index 0 is the standard form with an object identifier.
// Other forms give false, and id is not written for them.
bool GenericCapabilityId(const std::vector<uint8_t>& contents, PER::ObjectIdentifier& id)
{
  PER::Decoder d(contents.data(), contents.size());
  bool ext = false, opt[5] = {};
  unsigned index = 0;
  return d.Preamble(true, ext, opt, 5) && d.Index(index, 4, true) && index == 0 && d.ObjectId(id);
}

// Encodes the OpenLogicalChannel by itself, without the message and request indices in front. This
// is the form H.323 fast connect carries in its octet strings, and it cannot be read by the
// decoder for whole messages.
bool Encode(const OpenLogicalChannel& olc, std::vector<uint8_t>& out)
{
  PER::Encoder e;
  if (!Code(e, const_cast<OpenLogicalChannel&>(olc)))
    return false;
  out = e.Complete();
  return true;
}

// The counterpart for a bare OpenLogicalChannel. It is reset first for the same reason as a whole
// message, and octets left over after the value are not reported.
bool Decode(const uint8_t* data, size_t size, OpenLogicalChannel& olc)
{
  olc = OpenLogicalChannel();
  PER::Decoder d(data, size);
  return Code(d, olc);
}

}  // namespace H245
