// H.225.0 RAS messages in aligned PER. Each Code template follows its type
// in H323-MESSAGES.asn component by component, in the style of h225.cpp:
// `opt` holds the presence bits of OPTIONAL root components, `add` those of
// the extension additions in their order, with the ones we skip as false.
#include "h225ras.h"

#include "h225code.h"

namespace H225 {

namespace {

// The call to Code is resolved by argument-dependent lookup when the lambda is instantiated, so
// Item also serves types whose Code template stands further down, such as AlternateGK and
// PerCallInfo.
inline constexpr auto Item = [](auto& c, auto& v) { return Code(c, v); };
inline constexpr auto Bool = [](auto& c, bool& b) { return c.Boolean(b); };
// Zero is outside the range, so a request needs its sequence number set before it is encoded. PER
// sends the offset from the lower bound: number 1 travels as 0 and 65535 as 65534. CallRef below
// starts at 0 and so has no such gap.
inline constexpr auto SeqNum = [](auto& c, uint16_t& n) { return c.Integer(n, 1, 65535); };
inline constexpr auto CallRef = [](auto& c, uint16_t& n) { return c.Integer(n, 0, 65535); };
inline constexpr auto BandWidth = [](auto& c, uint32_t& b) { return c.Integer(b, 0, 4294967295); };
// The length runs from 1 to 128, so an identifier that is absent has to be an empty optional, not
// an optional holding an empty string.
inline constexpr auto Identifier = [](auto& c, std::u16string& s) { return c.BMPString(s, 1, 128); };
inline constexpr auto Guid = [](auto& c, GloballyUniqueID& g) { return c.OctetString(g); };
// The lower bound of 0 makes an empty list valid: it is coded as a count of zero. For an OPTIONAL
// list that differs from an absent one, which has only its presence bit.
inline constexpr auto Aliases = [](auto& c, AliasAddresses& v) {
  return PER::SequenceOf(c, v, 0, PER::Unbounded, Item);
};
inline constexpr auto Addresses = [](auto& c, TransportAddresses& v) {
  return PER::SequenceOf(c, v, 0, PER::Unbounded, Item);
};
// The last argument is the number of root alternatives and fixes the width of the index: four call
// types take 2 bits, the two call models below take 1. Raising it for a newly added alternative
// would shift every bit that follows.
inline constexpr auto CallTypes = [](auto& c, PER::Choice<CallType>& v) { return PER::NullChoice(c, v, 4); };
inline constexpr auto CallModels = [](auto& c, PER::Choice<CallModel>& v) { return PER::NullChoice(c, v, 2); };

// The alphabet is built on first use and then shared by later calls. It holds 74 characters (62
// letters and digits, 12 others), which need 7 bits, and aligned PER rounds that up to 8 bits per
// character.
const PER::Alphabet& PrintableAlphabet()
{
  static const PER::Alphabet alphabet("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789 '()+,-./:=?");
  return alphabet;
}

// A NULL OPTIONAL kept as a flag.
template <class C>
bool NullFlag(C& c, bool present, bool& flag, bool isAddition)
{
  // The presence bit is the whole value, so decoding copies it into the flag. Encoding does not
  // look at the flag here: the caller must already have put it into the presence bit, as the add[]
  // entries for supportsAltGK and restart do.
  if constexpr (C::IsDecoder)
    flag = present;
  // A NULL in the root takes no bits beyond its presence bit, so there is nothing left to do. As
  // an extension addition it is still wrapped in an open type, which has to be written or read
  // past.
  return isAddition ? PER::NullAddition(c, present) : true;
}

// A reject reason with `rootCount` root alternatives; `duplicateAlias` is
// the index of the one root alternative that has a value (SEQUENCE OF
// AliasAddress), or past the root when there is none. Extension
// alternatives are kept as their open-type contents.
template <class C, class E>
bool CodeReason(C& c, Reason<E>& v, unsigned rootCount, unsigned duplicateAlias = ~0u)
{
  // The tag is both input and output: encoding writes it, decoding replaces it with the index
  // received, which may lie beyond the root. That is why index is taken only after this call.
  if (!c.Index(v.tag, rootCount, true))
    return false;
  const unsigned index = static_cast<unsigned>(v.tag);
  // The alias list follows the index directly, without an open type, because the alternative
  // belongs to the root. The default of ~0u matches no real tag, so the other reasons skip this
  // branch.
  if (index == duplicateAlias)
    return Aliases(c, v.aliases);
  // The remaining root alternatives are NULL and add no bits. With a rootCount of 4, tags 0 to 3
  // end here, while tag 4 is the first one that goes on to an open type.
  if (index < rootCount)
    return true;
  if constexpr (C::IsDecoder) {
    // An open type carries its own length, so even a reason unknown to us can be taken whole and
    // the components after it still decode from the right place.
    if (!c.RawOpenType(v.contents))
      return false;
    // A NULL in an open type is one zero octet. It is stored as empty contents, so callers see "no
    // value" as an empty vector, and the encoder branch turns empty contents back into that octet.
    if (v.contents.size() == 1 && v.contents[0] == 0)
      v.contents.clear();
    return true;
  }
  else {
    // An open type is at least one octet long, so a reason with no contents cannot be sent as
    // length zero.
    static const std::vector<uint8_t> null = {0};
    return c.RawOpenType(v.contents.empty() ? null : v.contents);
  }
}

// ICV ::= SEQUENCE { algorithmOID, icv BIT STRING }, read and dropped.
template <class C>
bool SkipICV(C& c, bool present)
{
  // The two components are read without a preamble because this SEQUENCE has neither an extension
  // bit nor OPTIONAL components. They must be read even though they are dropped, since PER gives
  // no length by which to jump over them.
  if constexpr (C::IsDecoder) {
    PER::ObjectIdentifier oid;
    PER::BitString icv;
    // The encoder branch below has no value to write, so it succeeds only when the ICV is marked
    // absent.
    return !present || (c.ObjectId(oid) && c.Bits(icv));
  }
  else
    return !present;
}

}  // namespace

// ---- Parts ----

template <class C>
bool Code(C& c, AlternateGK& v)
{
  // When encoding, the array is the input for the presence bits. When decoding, Preamble
  // overwrites it with the bits received, and the PER::Optional calls then go by those. This holds
  // for the opt arrays of the other types too.
  bool opt[1] = {v.gatekeeperIdentifier.has_value()};
  // We send no additions, so the encoder writes a clear extension bit. The decoder sets ext from
  // the message, and the closing PER::Extensions call deals with what a newer peer appended.
  bool ext = false;
  // The && chain is the wire order: operands run left to right and the first failure ends the
  // coding. Reordering them changes the format, and a failed decode leaves the later fields as
  // they were.
  return c.Preamble(true, ext, opt, 1) && Code(c, v.rasAddress) &&
         PER::Optional(c, opt[0], v.gatekeeperIdentifier, Identifier) && c.Boolean(v.needToRegister) &&
         c.Integer(v.priority, 0, 127) && PER::Extensions(c, ext);
}

namespace {

// Used for the root list of AltGKInfo and for the alternateGatekeeper additions of the confirms
// and of UnregistrationRequest, so a change here alters all of them.
inline constexpr auto AlternateGKs = [](auto& c, std::vector<AlternateGK>& v) {
  return PER::SequenceOf(c, v, 0, PER::Unbounded, Item);
};

}  // namespace

template <class C>
bool Code(C& c, AltGKInfo& v)
{
  bool ext = false;
  // There are no OPTIONAL root components, hence the null array with count 0: the preamble is just
  // the extension bit.
  return c.Preamble(true, ext, nullptr, 0) && AlternateGKs(c, v.alternateGatekeeper) &&
         c.Boolean(v.altGKisPermanent) && PER::Extensions(c, ext);
}

template <class C>
bool Code(C& c, UUIEsRequested& v)
{
  // All four additions are sent, false values included, so ext is constantly true when encoding.
  // The root part is 10 bits: the extension bit and nine booleans.
  bool add[4] = {true, true, true, true};
  bool ext = true;
  return c.Preamble(true, ext, nullptr, 0) && c.Boolean(v.setup) && c.Boolean(v.callProceeding) &&
         c.Boolean(v.connect) && c.Boolean(v.alerting) && c.Boolean(v.information) &&
         c.Boolean(v.releaseComplete) && c.Boolean(v.facility) && c.Boolean(v.progress) && c.Boolean(v.empty) &&
         PER::Extensions(c, ext, add, 4, [&] {
           // The additions are visited in the order of the add array, because their open types
           // follow each other in the order of the presence bitmap.
           return PER::Addition(c, add[0], v.status, Bool) && PER::Addition(c, add[1], v.statusInquiry, Bool) &&
                  PER::Addition(c, add[2], v.setupAcknowledge, Bool) && PER::Addition(c, add[3], v.notify, Bool);
         });
}

template <class C>
bool Code(C& c, TransportChannelInfo& v)
{
  // With both addresses absent the whole value is 3 bits, the extension bit and two clear presence
  // bits. PerCallInfo relies on this, as its h245 and callSignalling are mandatory there.
  bool opt[2] = {v.sendAddress.has_value(), v.recvAddress.has_value()};
  bool ext = false;
  return c.Preamble(true, ext, opt, 2) && PER::Optional(c, opt[0], v.sendAddress, Item) &&
         PER::Optional(c, opt[1], v.recvAddress, Item) && PER::Extensions(c, ext);
}

template <class C>
bool Code(C& c, RTPSession& v)
{
  // These entries matter only to the decoder, which fills them from the bitmap. The encoder leaves
  // ext false and so writes no bitmap.
  bool add[2] = {false, false};  // multicast, bandwidth: skipped
  bool ext = false;
  // Both ssrc and sessionId start at 1, so a session whose numbers were left at zero lies outside
  // the ranges given here.
  return c.Preamble(true, ext, nullptr, 0) && Code(c, v.rtpAddress) && Code(c, v.rtcpAddress) &&
         c.String(v.cname, 0, PER::Unbounded, PrintableAlphabet()) && c.Integer(v.ssrc, 1, 4294967295) &&
         c.Integer(v.sessionId, 1, 255) &&
         PER::SequenceOf(c, v.associatedSessionIds, 0, PER::Unbounded,
                         [](auto& c, uint8_t& id) { return c.Integer(id, 1, 255); }) &&
         PER::Extensions(c, ext, add, 2,
                         [&] { return PER::IgnoredAddition(c, add[0]) && PER::IgnoredAddition(c, add[1]); });
}

template <class C>
bool Code(C& c, PerCallInfo& v)
{
  // The order of the entries is the order of the presence bits, and the indices used in the chain
  // below refer to it. The mandatory components between the optional ones have no entry.
  bool opt[5] = {v.nonStandardData.has_value(), v.originator.has_value(), v.audio.has_value(), v.video.has_value(),
                 v.data.has_value()};
  // callIdentifier (index 0) and substituteConfIDs (index 3) go out with every encoded value, the
  // latter as an empty list when there are no substitutes.
  bool add[8] = {true, false, false, true, false, false, false, false};
  bool ext = true;
  // Audio and video hold the same element type and share this lambda. The data channels hold
  // another type, so they get a generic one of their own below.
  auto sessions = [](auto& c, std::vector<RTPSession>& s) { return PER::SequenceOf(c, s, 0, PER::Unbounded, Item); };
  return c.Preamble(true, ext, opt, 5) && PER::Optional(c, opt[0], v.nonStandardData, Item) &&
         CallRef(c, v.callReferenceValue) && c.OctetString(v.conferenceID) &&
         PER::Optional(c, opt[1], v.originator, Bool) && PER::Optional(c, opt[2], v.audio, sessions) &&
         PER::Optional(c, opt[3], v.video, sessions) &&
         PER::Optional(c, opt[4], v.data,
                       [](auto& c, auto& d) { return PER::SequenceOf(c, d, 0, PER::Unbounded, Item); }) &&
         Code(c, v.h245) && Code(c, v.callSignalling) && CallTypes(c, v.callType) && BandWidth(c, v.bandWidth) &&
         CallModels(c, v.callModel) && PER::Extensions(c, ext, add, 8, [&] {
           // Every position of the bitmap needs its call, the ignored ones too: a decoder that
           // left one out would take the skipped addition's open type for the next one it wants.
           return PER::Addition(c, add[0], v.callIdentifier, Item) && PER::IgnoredAddition(c, add[1]) &&
                  PER::IgnoredAddition(c, add[2]) &&
                  PER::Addition(c, add[3], v.substituteConfIDs,
                                [](auto& c, auto& ids) { return PER::SequenceOf(c, ids, 0, PER::Unbounded, Guid); }) &&
                  PER::IgnoredAddition(c, add[4]) && PER::IgnoredAddition(c, add[5]) &&
                  PER::IgnoredAddition(c, add[6]) && PER::IgnoredAddition(c, add[7]);
         });
}

// ---- Gatekeeper discovery ----

template <class C>
bool Code(C& c, GatekeeperRequest& v)
{
  bool opt[4] = {v.nonStandardData.has_value(), v.gatekeeperIdentifier.has_value(), v.callServices.has_value(),
                 v.endpointAlias.has_value()};
  // Index 7 is supportsAltGK, a NULL whose presence is its value. Index 10, supportsAssignedGK, is
  // a BOOLEAN and is sent even when false, which is why ext can be constantly true.
  bool add[12] = {false, false, false, false, false, false, false, v.supportsAltGK, false, false, true, false};
  bool ext = true;
  return c.Preamble(true, ext, opt, 4) && SeqNum(c, v.requestSeqNum) && c.ObjectId(v.protocolIdentifier) &&
         PER::Optional(c, opt[0], v.nonStandardData, Item) && Code(c, v.rasAddress) && Code(c, v.endpointType) &&
         PER::Optional(c, opt[1], v.gatekeeperIdentifier, Identifier) &&
         PER::Optional(c, opt[2], v.callServices, Item) && PER::Optional(c, opt[3], v.endpointAlias, Aliases) &&
         PER::Extensions(c, ext, add, 12, [&] {
           // Positions 0 to 6 have to be passed before the flag at position 7. When encoding they
           // are marked absent.
           for (int i = 0; i < 7; ++i)
             if (!PER::IgnoredAddition(c, add[i]))
               return false;
           return NullFlag(c, add[7], v.supportsAltGK, true) && PER::IgnoredAddition(c, add[8]) &&
                  PER::IgnoredAddition(c, add[9]) && PER::Addition(c, add[10], v.supportsAssignedGK, Bool) &&
                  PER::IgnoredAddition(c, add[11]);
         });
}

template <class C>
bool Code(C& c, GatekeeperConfirm& v)
{
  bool opt[2] = {v.nonStandardData.has_value(), v.gatekeeperIdentifier.has_value()};
  // Only the first entry is given. The other ten are zero-initialized to false, which marks them
  // absent when encoding.
  bool add[11] = {v.alternateGatekeeper.has_value()};
  // The extension bit may be set only if at least one addition is present. A confirm without
  // alternate gatekeepers therefore ends after rasAddress, with no bitmap at all.
  bool ext = PER::Any(add, 11);
  return c.Preamble(true, ext, opt, 2) && SeqNum(c, v.requestSeqNum) && c.ObjectId(v.protocolIdentifier) &&
         PER::Optional(c, opt[0], v.nonStandardData, Item) &&
         PER::Optional(c, opt[1], v.gatekeeperIdentifier, Identifier) && Code(c, v.rasAddress) &&
         PER::Extensions(c, ext, add, 11, [&] {
           // The one addition we keep stands first; the loop then passes positions 1 to 10, so the
           // calls together cover the 11 entries declared above.
           if (!PER::OptionalAddition(c, add[0], v.alternateGatekeeper, AlternateGKs))
             return false;
           for (int i = 1; i < 11; ++i)
             if (!PER::IgnoredAddition(c, add[i]))
               return false;
           return true;
         });
}

template <class C>
bool Code(C& c, GatekeeperReject& v)
{
  bool opt[2] = {v.nonStandardData.has_value(), v.gatekeeperIdentifier.has_value()};
  bool add[6] = {v.altGKInfo.has_value()};
  // As in the confirm, the bit depends on content: only a reject that carries altGKInfo is sent
  // with an extension part.
  bool ext = PER::Any(add, 6);
  // Four root reasons, and none is given as duplicateAlias, so a root reason here is the bare
  // index.
  return c.Preamble(true, ext, opt, 2) && SeqNum(c, v.requestSeqNum) && c.ObjectId(v.protocolIdentifier) &&
         PER::Optional(c, opt[0], v.nonStandardData, Item) &&
         PER::Optional(c, opt[1], v.gatekeeperIdentifier, Identifier) && CodeReason(c, v.rejectReason, 4) &&
         PER::Extensions(c, ext, add, 6, [&] {
           if (!PER::OptionalAddition(c, add[0], v.altGKInfo, Item))
             return false;
           for (int i = 1; i < 6; ++i)
             if (!PER::IgnoredAddition(c, add[i]))
               return false;
           return true;
         });
}

// ---- Registration ----

template <class C>
bool Code(C& c, RegistrationRequest& v)
{
  bool opt[3] = {v.nonStandardData.has_value(), v.terminalAlias.has_value(), v.gatekeeperIdentifier.has_value()};
  // The indices below are positions among the additions of the type, not a free numbering. The
  // assignments here and the chain in the lambda must agree on them: moving a field in only one
  // place would mark one addition present and code another.
  bool add[27] = {};
  // An unset timeToLive is left out of the message. The range starts at 1, so zero cannot stand
  // for "no limit given".
  add[1] = v.timeToLive.has_value();
  add[5] = true;  // keepAlive
  add[6] = v.endpointIdentifier.has_value();
  add[7] = add[8] = true;  // willSupplyUUIEs, maintainConnection
  // For the two NULL additions, supportsAltGK and restart, the flag is copied into the presence
  // bit here, because NullFlag does not read it when encoding.
  add[12] = v.supportsAltGK;
  add[14] = v.multipleCalls.has_value();
  add[21] = v.restart;
  add[23] = true;  // supportsAssignedGK
  // Positions 5, 7, 8 and 23 are set without condition, so an encoded request has an extension
  // part in each case.
  bool ext = true;
  return c.Preamble(true, ext, opt, 3) && SeqNum(c, v.requestSeqNum) && c.ObjectId(v.protocolIdentifier) &&
         PER::Optional(c, opt[0], v.nonStandardData, Item) && c.Boolean(v.discoveryComplete) &&
         Addresses(c, v.callSignalAddress) && Addresses(c, v.rasAddress) && Code(c, v.terminalType) &&
         PER::Optional(c, opt[1], v.terminalAlias, Aliases) &&
         PER::Optional(c, opt[2], v.gatekeeperIdentifier, Identifier) && Code(c, v.endpointVendor) &&
         PER::Extensions(c, ext, add, 27, [&] {
           // The calls run through positions 0 to 26 without a gap. To start keeping an ignored
           // addition, replace its call in place and set its add entry above; the neighbours stay
           // where they are.
           return PER::IgnoredAddition(c, add[0]) &&
                  PER::OptionalAddition(c, add[1], v.timeToLive,
                                        [](auto& c, uint32_t& t) { return c.Integer(t, 1, 4294967295); }) &&
                  PER::IgnoredAddition(c, add[2]) && PER::IgnoredAddition(c, add[3]) &&
                  PER::IgnoredAddition(c, add[4]) && PER::Addition(c, add[5], v.keepAlive, Bool) &&
                  PER::OptionalAddition(c, add[6], v.endpointIdentifier, Identifier) &&
                  PER::Addition(c, add[7], v.willSupplyUUIEs, Bool) &&
                  PER::Addition(c, add[8], v.maintainConnection, Bool) && PER::IgnoredAddition(c, add[9]) &&
                  PER::IgnoredAddition(c, add[10]) && PER::IgnoredAddition(c, add[11]) &&
                  NullFlag(c, add[12], v.supportsAltGK, true) && PER::IgnoredAddition(c, add[13]) &&
                  PER::OptionalAddition(c, add[14], v.multipleCalls, Bool) && PER::IgnoredAddition(c, add[15]) &&
                  PER::IgnoredAddition(c, add[16]) && PER::IgnoredAddition(c, add[17]) &&
                  PER::IgnoredAddition(c, add[18]) && PER::IgnoredAddition(c, add[19]) &&
                  PER::IgnoredAddition(c, add[20]) && NullFlag(c, add[21], v.restart, true) &&
                  PER::IgnoredAddition(c, add[22]) && PER::Addition(c, add[23], v.supportsAssignedGK, Bool) &&
                  PER::IgnoredAddition(c, add[24]) && PER::IgnoredAddition(c, add[25]) &&
                  PER::IgnoredAddition(c, add[26]);
         });
}

template <class C>
bool Code(C& c, RegistrationConfirm& v)
{
  bool opt[3] = {v.nonStandardData.has_value(), v.terminalAlias.has_value(), v.gatekeeperIdentifier.has_value()};
  // Positions 5 and 7 are sent with every confirm, the alternates and timeToLive only when set,
  // and the rest stays absent.
  bool add[20] = {};
  add[0] = v.alternateGatekeeper.has_value();
  add[1] = v.timeToLive.has_value();
  add[5] = true;  // willRespondToIRR
  add[7] = true;  // maintainConnection
  bool ext = true;
  // endpointIdentifier is mandatory and takes 1 to 128 characters, so the gatekeeper has to assign
  // one before it encodes a confirm; an empty string is out of range.
  return c.Preamble(true, ext, opt, 3) && SeqNum(c, v.requestSeqNum) && c.ObjectId(v.protocolIdentifier) &&
         PER::Optional(c, opt[0], v.nonStandardData, Item) && Addresses(c, v.callSignalAddress) &&
         PER::Optional(c, opt[1], v.terminalAlias, Aliases) &&
         PER::Optional(c, opt[2], v.gatekeeperIdentifier, Identifier) && Identifier(c, v.endpointIdentifier) &&
         PER::Extensions(c, ext, add, 20, [&] {
           // The conditions are negated and joined with || so that the loop over the remaining
           // positions 8 to 19 can follow. As with the && chains, evaluation stops at the first
           // failure.
           if (!PER::OptionalAddition(c, add[0], v.alternateGatekeeper, AlternateGKs) ||
               !PER::OptionalAddition(c, add[1], v.timeToLive,
                                      [](auto& c, uint32_t& t) { return c.Integer(t, 1, 4294967295); }) ||
               !PER::IgnoredAddition(c, add[2]) || !PER::IgnoredAddition(c, add[3]) ||
               !PER::IgnoredAddition(c, add[4]) || !PER::Addition(c, add[5], v.willRespondToIRR, Bool) ||
               !PER::IgnoredAddition(c, add[6]) || !PER::Addition(c, add[7], v.maintainConnection, Bool))
             return false;
           for (int i = 8; i < 20; ++i)
             if (!PER::IgnoredAddition(c, add[i]))
               return false;
           return true;
         });
}

template <class C>
bool Code(C& c, RegistrationReject& v)
{
  bool opt[2] = {v.nonStandardData.has_value(), v.gatekeeperIdentifier.has_value()};
  bool add[7] = {v.altGKInfo.has_value()};
  bool ext = PER::Any(add, 7);
  // Here rejectReason comes before gatekeeperIdentifier, while in GatekeeperReject it comes after.
  // Of its eight root reasons, duplicateAlias is the one followed by a list of aliases.
  return c.Preamble(true, ext, opt, 2) && SeqNum(c, v.requestSeqNum) && c.ObjectId(v.protocolIdentifier) &&
         PER::Optional(c, opt[0], v.nonStandardData, Item) &&
         CodeReason(c, v.rejectReason, 8, static_cast<unsigned>(RegistrationRejectReason::duplicateAlias)) &&
         PER::Optional(c, opt[1], v.gatekeeperIdentifier, Identifier) && PER::Extensions(c, ext, add, 7, [&] {
           if (!PER::OptionalAddition(c, add[0], v.altGKInfo, Item))
             return false;
           for (int i = 1; i < 7; ++i)
             if (!PER::IgnoredAddition(c, add[i]))
               return false;
           return true;
         });
}

template <class C>
bool Code(C& c, UnregistrationRequest& v)
{
  // The presence bits follow the component order of this type, in which endpointAlias precedes
  // nonStandardData; most other requests here begin with nonStandardData.
  bool opt[3] = {v.endpointAlias.has_value(), v.nonStandardData.has_value(), v.endpointIdentifier.has_value()};
  bool add[11] = {};
  add[1] = v.gatekeeperIdentifier.has_value();
  add[5] = v.reason.has_value();
  add[8] = v.alternateGatekeeper.has_value();
  // No addition is sent without condition, so a request that has no gatekeeperIdentifier, reason
  // or alternateGatekeeper goes out with a clear extension bit.
  bool ext = PER::Any(add, 11);
  return c.Preamble(true, ext, opt, 3) && SeqNum(c, v.requestSeqNum) && Addresses(c, v.callSignalAddress) &&
         PER::Optional(c, opt[0], v.endpointAlias, Aliases) && PER::Optional(c, opt[1], v.nonStandardData, Item) &&
         PER::Optional(c, opt[2], v.endpointIdentifier, Identifier) && PER::Extensions(c, ext, add, 11, [&] {
           // The reason was added to the type later and is therefore an addition, wrapped in an
           // open type. A reason beyond its four root alternatives has a second open type inside
           // that one.
           return PER::IgnoredAddition(c, add[0]) &&
                  PER::OptionalAddition(c, add[1], v.gatekeeperIdentifier, Identifier) &&
                  PER::IgnoredAddition(c, add[2]) && PER::IgnoredAddition(c, add[3]) &&
                  PER::IgnoredAddition(c, add[4]) &&
                  PER::OptionalAddition(c, add[5], v.reason, [](auto& c, auto& r) { return CodeReason(c, r, 4); }) &&
                  PER::IgnoredAddition(c, add[6]) && PER::IgnoredAddition(c, add[7]) &&
                  PER::OptionalAddition(c, add[8], v.alternateGatekeeper, AlternateGKs) &&
                  PER::IgnoredAddition(c, add[9]) && PER::IgnoredAddition(c, add[10]);
         });
}

namespace {

// The confirm and reject messages that keep no extension additions.
template <class C>
bool SkipAdditions(C& c, bool ext, size_t count)
{
  // The array limits count to 16. The largest count passed in is 9, from AdmissionReject; a longer
  // list of additions needs a larger array. The callers encode with ext false, so only decoding
  // has something to skip.
  bool add[16] = {};
  return PER::Extensions(c, ext, add, count, [&] {
    // The decoder has filled add from the bitmap by now, so each call either passes over an open
    // type or finds the addition absent.
    for (size_t i = 0; i < count; ++i)
      if (!PER::IgnoredAddition(c, add[i]))
        return false;
    return true;
  });
}

// requestSeqNum, nonStandardData OPTIONAL, then `additions` we skip.
template <class C, class T>
bool CodeBareConfirm(C& c, T& v, size_t additions)
{
  // T can be any message with the members requestSeqNum and nonStandardData. UnregistrationConfirm
  // and DisengageConfirm use it; BandwidthConfirm has a value in between and cannot.
  bool opt[1] = {v.nonStandardData.has_value()};
  bool ext = false;
  return c.Preamble(true, ext, opt, 1) && SeqNum(c, v.requestSeqNum) &&
         PER::Optional(c, opt[0], v.nonStandardData, Item) && SkipAdditions(c, ext, additions);
}

// requestSeqNum, rejectReason, nonStandardData OPTIONAL, then `additions`.
template <class C, class T>
bool CodeBareReject(C& c, T& v, unsigned rootReasons, size_t additions)
{
  bool opt[1] = {v.nonStandardData.has_value()};
  bool ext = false;
  // The presence bit of nonStandardData stands in the preamble, but its value comes after the
  // reason. No duplicateAlias index is passed, so this suits only messages whose root reasons are
  // all NULL.
  return c.Preamble(true, ext, opt, 1) && SeqNum(c, v.requestSeqNum) && CodeReason(c, v.rejectReason, rootReasons) &&
         PER::Optional(c, opt[0], v.nonStandardData, Item) && SkipAdditions(c, ext, additions);
}

}  // namespace

template <class C>
bool Code(C& c, UnregistrationConfirm& v)
{
  return CodeBareConfirm(c, v, 5);
}

template <class C>
bool Code(C& c, UnregistrationReject& v)
{
  // Three root reasons and five additions. The root count fixes the width of the reason index, so
  // a wrong one would misplace everything after it.
  return CodeBareReject(c, v, 3, 5);
}

// ---- Admission ----

template <class C>
bool Code(C& c, AdmissionRequest& v)
{
  // Seven presence bits in component order. srcInfo, between destExtraCallInfo and
  // srcCallSignalAddress, is mandatory and so has no bit; an unknown source is an empty list
  // there.
  bool opt[7] = {v.callModel.has_value(),         v.destinationInfo.has_value(), v.destCallSignalAddress.has_value(),
                 v.destExtraCallInfo.has_value(), v.srcCallSignalAddress.has_value(),
                 v.nonStandardData.has_value(),   v.callServices.has_value()};
  // Positions 0, 1, 9 and 18 are sent with every request. Position 18 is also the last, so the
  // bitmap is used to its full length of 19 entries.
  bool add[19] = {};
  add[0] = add[1] = true;  // canMapAlias, callIdentifier
  add[4] = v.gatekeeperIdentifier.has_value();
  add[9] = true;   // willSupplyUUIEs
  add[18] = true;  // canMapSrcAlias
  bool ext = true;
  return c.Preamble(true, ext, opt, 7) && SeqNum(c, v.requestSeqNum) && CallTypes(c, v.callType) &&
         PER::Optional(c, opt[0], v.callModel, CallModels) && Identifier(c, v.endpointIdentifier) &&
         PER::Optional(c, opt[1], v.destinationInfo, Aliases) &&
         PER::Optional(c, opt[2], v.destCallSignalAddress, Item) &&
         PER::Optional(c, opt[3], v.destExtraCallInfo, Aliases) && Aliases(c, v.srcInfo) &&
         PER::Optional(c, opt[4], v.srcCallSignalAddress, Item) && BandWidth(c, v.bandWidth) &&
         CallRef(c, v.callReferenceValue) && PER::Optional(c, opt[5], v.nonStandardData, Item) &&
         PER::Optional(c, opt[6], v.callServices, Item) && c.OctetString(v.conferenceID) &&
         c.Boolean(v.activeMC) && c.Boolean(v.answerCall) && PER::Extensions(c, ext, add, 19, [&] {
           // The kept additions lie at 0, 1, 4, 9 and 18, and the loops fill the gaps 5 to 8 and
           // 10 to 17. Together they must touch each position once and in order.
           if (!PER::Addition(c, add[0], v.canMapAlias, Bool) || !PER::Addition(c, add[1], v.callIdentifier, Item) ||
               !PER::IgnoredAddition(c, add[2]) || !PER::IgnoredAddition(c, add[3]) ||
               !PER::OptionalAddition(c, add[4], v.gatekeeperIdentifier, Identifier))
             return false;
           for (int i = 5; i < 9; ++i)
             if (!PER::IgnoredAddition(c, add[i]))
               return false;
           if (!PER::Addition(c, add[9], v.willSupplyUUIEs, Bool))
             return false;
           for (int i = 10; i < 18; ++i)
             if (!PER::IgnoredAddition(c, add[i]))
               return false;
           return PER::Addition(c, add[18], v.canMapSrcAlias, Bool);
         });
}

template <class C>
bool Code(C& c, AdmissionConfirm& v)
{
  // irrFrequency comes before nonStandardData in this type, so its presence bit is the first.
  bool opt[2] = {v.irrFrequency.has_value(), v.nonStandardData.has_value()};
  bool add[23] = {};
  add[0] = v.destinationInfo.has_value();
  add[9] = add[10] = true;  // willRespondToIRR, uuiesRequested
  bool ext = true;
  // An unset irrFrequency is left out; when present it is at least 1, so zero cannot be used to
  // switch the reports off.
  return c.Preamble(true, ext, opt, 2) && SeqNum(c, v.requestSeqNum) && BandWidth(c, v.bandWidth) &&
         CallModels(c, v.callModel) && Code(c, v.destCallSignalAddress) &&
         PER::Optional(c, opt[0], v.irrFrequency, [](auto& c, uint16_t& f) { return c.Integer(f, 1, 65535); }) &&
         PER::Optional(c, opt[1], v.nonStandardData, Item) && PER::Extensions(c, ext, add, 23, [&] {
           if (!PER::OptionalAddition(c, add[0], v.destinationInfo, Aliases))
             return false;
           for (int i = 1; i < 9; ++i)
             if (!PER::IgnoredAddition(c, add[i]))
               return false;
           // uuiesRequested is sent in each confirm, with its flags false if no copies are wanted.
           if (!PER::Addition(c, add[9], v.willRespondToIRR, Bool) || !PER::Addition(c, add[10], v.uuiesRequested, Item))
             return false;
           for (int i = 11; i < 23; ++i)
             if (!PER::IgnoredAddition(c, add[i]))
               return false;
           return true;
         });
}

template <class C>
bool Code(C& c, AdmissionReject& v)
{
  // Eight root reasons and nine additions, which are skipped when decoding and not sent when
  // encoding.
  return CodeBareReject(c, v, 8, 9);
}

// ---- Bandwidth ----

template <class C>
bool Code(C& c, BandwidthRequest& v)
{
  // The bit of callType is first in the preamble although the value follows callReferenceValue:
  // presence bits are gathered at the front, values stay in their places.
  bool opt[2] = {v.callType.has_value(), v.nonStandardData.has_value()};
  bool add[12] = {};
  add[0] = true;  // callIdentifier
  add[1] = v.gatekeeperIdentifier.has_value();
  add[5] = true;  // answeredCall
  bool ext = true;
  return c.Preamble(true, ext, opt, 2) && SeqNum(c, v.requestSeqNum) && Identifier(c, v.endpointIdentifier) &&
         c.OctetString(v.conferenceID) && CallRef(c, v.callReferenceValue) &&
         PER::Optional(c, opt[0], v.callType, CallTypes) && BandWidth(c, v.bandWidth) &&
         PER::Optional(c, opt[1], v.nonStandardData, Item) && PER::Extensions(c, ext, add, 12, [&] {
           // callIdentifier and answeredCall are present in each encoded request,
           // gatekeeperIdentifier only when set. BandwidthRequest and DisengageRequest agree in
           // positions 0 to 5.
           if (!PER::Addition(c, add[0], v.callIdentifier, Item) ||
               !PER::OptionalAddition(c, add[1], v.gatekeeperIdentifier, Identifier) ||
               !PER::IgnoredAddition(c, add[2]) || !PER::IgnoredAddition(c, add[3]) ||
               !PER::IgnoredAddition(c, add[4]) || !PER::Addition(c, add[5], v.answeredCall, Bool))
             return false;
           for (int i = 6; i < 12; ++i)
             if (!PER::IgnoredAddition(c, add[i]))
               return false;
           return true;
         });
}

template <class C>
bool Code(C& c, BandwidthConfirm& v)
{
  bool opt[1] = {v.nonStandardData.has_value()};
  bool ext = false;
  // The bandWidth between the sequence number and nonStandardData is what keeps this message from
  // using CodeBareConfirm.
  return c.Preamble(true, ext, opt, 1) && SeqNum(c, v.requestSeqNum) && BandWidth(c, v.bandWidth) &&
         PER::Optional(c, opt[0], v.nonStandardData, Item) && SkipAdditions(c, ext, 6);
}

template <class C>
bool Code(C& c, BandwidthReject& v)
{
  bool opt[1] = {v.nonStandardData.has_value()};
  bool ext = false;
  // allowedBandWidth stands between the reason and nonStandardData, so CodeBareReject does not
  // fit. It is mandatory and is coded whatever the reason is.
  return c.Preamble(true, ext, opt, 1) && SeqNum(c, v.requestSeqNum) && CodeReason(c, v.rejectReason, 6) &&
         BandWidth(c, v.allowedBandWidth) && PER::Optional(c, opt[0], v.nonStandardData, Item) &&
         SkipAdditions(c, ext, 5);
}

// ---- Disengage ----

template <class C>
bool Code(C& c, DisengageRequest& v)
{
  bool opt[1] = {v.nonStandardData.has_value()};
  bool add[13] = {};
  add[0] = true;  // callIdentifier
  add[1] = v.gatekeeperIdentifier.has_value();
  add[5] = true;  // answeredCall
  add[10] = v.terminationCauseIE.has_value();
  bool ext = true;
  // CallTerminationCause: only releaseCompleteCauseIE is kept; the rest of
  // the open type that holds another alternative is not read.
  auto cause = [](auto& c, std::vector<uint8_t>& ie) {
    // The encoder selects alternative 1, the cause information element. The decoder overwrites
    // index with what was sent.
    unsigned index = 1;
    if (!c.Index(index, 2, true))
      return false;
    // For another alternative this succeeds with ie left empty, so an unfamiliar cause does not
    // make the whole request fail. The element itself is 2 to 32 octets long.
    return index != 1 || c.OctetString(ie, 2, 32);
  };
  return c.Preamble(true, ext, opt, 1) && SeqNum(c, v.requestSeqNum) && Identifier(c, v.endpointIdentifier) &&
         c.OctetString(v.conferenceID) && CallRef(c, v.callReferenceValue) &&
         PER::NullChoice(c, v.disengageReason, 3) && PER::Optional(c, opt[0], v.nonStandardData, Item) &&
         PER::Extensions(c, ext, add, 13, [&] {
           // Position 10 is the one kept among the later additions; positions 6 to 9 are passed by
           // the loop and 11 and 12 right after it.
           if (!PER::Addition(c, add[0], v.callIdentifier, Item) ||
               !PER::OptionalAddition(c, add[1], v.gatekeeperIdentifier, Identifier) ||
               !PER::IgnoredAddition(c, add[2]) || !PER::IgnoredAddition(c, add[3]) ||
               !PER::IgnoredAddition(c, add[4]) || !PER::Addition(c, add[5], v.answeredCall, Bool))
             return false;
           for (int i = 6; i < 10; ++i)
             if (!PER::IgnoredAddition(c, add[i]))
               return false;
           if (!PER::OptionalAddition(c, add[10], v.terminationCauseIE, cause) || !PER::IgnoredAddition(c, add[11]) ||
               !PER::IgnoredAddition(c, add[12]))
             return false;
           // A decoded cause of another kind leaves an optional that holds an empty vector. A real
           // element has at least 2 octets, so empty can only mean that case, and it is reset so
           // that callers need test only for presence.
           if constexpr (C::IsDecoder)
             if (v.terminationCauseIE && v.terminationCauseIE->empty())
               v.terminationCauseIE.reset();
           return true;
         });
}

template <class C>
bool Code(C& c, DisengageConfirm& v)
{
  return CodeBareConfirm(c, v, 8);
}

template <class C>
bool Code(C& c, DisengageReject& v)
{
  // Two root reasons, so the reason index is a single bit after its extension bit.
  return CodeBareReject(c, v, 2, 5);
}

// ---- Status ----

template <class C>
bool Code(C& c, InfoRequest& v)
{
  bool opt[2] = {v.nonStandardData.has_value(), v.replyAddress.has_value()};
  // callIdentifier is sent each time; uuiesRequested at position 4 is optional here, unlike in
  // AdmissionConfirm, so leaving it unset is distinct from sending flags that are all false.
  bool add[12] = {};
  add[0] = true;  // callIdentifier
  add[4] = v.uuiesRequested.has_value();
  bool ext = true;
  return c.Preamble(true, ext, opt, 2) && SeqNum(c, v.requestSeqNum) && CallRef(c, v.callReferenceValue) &&
         PER::Optional(c, opt[0], v.nonStandardData, Item) && PER::Optional(c, opt[1], v.replyAddress, Item) &&
         PER::Extensions(c, ext, add, 12, [&] {
           if (!PER::Addition(c, add[0], v.callIdentifier, Item) || !PER::IgnoredAddition(c, add[1]) ||
               !PER::IgnoredAddition(c, add[2]) || !PER::IgnoredAddition(c, add[3]) ||
               !PER::OptionalAddition(c, add[4], v.uuiesRequested, Item))
             return false;
           for (int i = 5; i < 12; ++i)
             if (!PER::IgnoredAddition(c, add[i]))
               return false;
           return true;
         });
}

template <class C>
bool Code(C& c, InfoRequestResponse& v)
{
  bool opt[3] = {v.nonStandardData.has_value(), v.endpointAlias.has_value(), v.perCallInfo.has_value()};
  bool add[8] = {};
  add[3] = true;  // needResponse
  add[5] = v.irrStatus.has_value();
  add[6] = true;  // unsolicited
  bool ext = true;
  // The lambda captures v because the status has two homes: the alternative goes into s, the
  // segment number of the segment alternative into v.irrSegment. A caller that encodes a segment
  // status must set both.
  auto status = [&v](auto& c, InfoRequestResponseStatus& s) {
    if (!c.Index(s, 4, true))
      return false;
    if (s == InfoRequestResponseStatus::segment)
      return c.Integer(v.irrSegment, 0, 65535);
    // The other root alternatives, with tags below 4, are NULL and end here. A later alternative
    // is recognised by its tag, but its value is skipped and not kept.
    return static_cast<unsigned>(s) < 4 || c.SkipOpenType();
  };
  // nonStandardData precedes requestSeqNum in this message, so the sequence number is not at a
  // fixed place behind the preamble as it is in the others.
  return c.Preamble(true, ext, opt, 3) && PER::Optional(c, opt[0], v.nonStandardData, Item) &&
         SeqNum(c, v.requestSeqNum) && Code(c, v.endpointType) && Identifier(c, v.endpointIdentifier) &&
         Code(c, v.rasAddress) && Addresses(c, v.callSignalAddress) &&
         PER::Optional(c, opt[1], v.endpointAlias, Aliases) &&
         PER::Optional(c, opt[2], v.perCallInfo,
                       [](auto& c, auto& calls) { return PER::SequenceOf(c, calls, 0, PER::Unbounded, Item); }) &&
         PER::Extensions(c, ext, add, 8, [&] {
           // The status function passed for position 5 runs only when irrStatus is present, so
           // irrSegment is not coded without it.
           return PER::IgnoredAddition(c, add[0]) && PER::IgnoredAddition(c, add[1]) &&
                  PER::IgnoredAddition(c, add[2]) && PER::Addition(c, add[3], v.needResponse, Bool) &&
                  PER::IgnoredAddition(c, add[4]) && PER::OptionalAddition(c, add[5], v.irrStatus, status) &&
                  PER::Addition(c, add[6], v.unsolicited, Bool) && PER::IgnoredAddition(c, add[7]);
         });
}

template <class C>
bool Code(C& c, UnknownMessageResponse& v)
{
  // The octets of the message that was not understood are the last of the four additions and are
  // sent even when empty, so the extension bit is set in each encoded response.
  bool add[4] = {false, false, false, true};
  bool ext = true;
  return c.Preamble(true, ext, nullptr, 0) && SeqNum(c, v.requestSeqNum) && PER::Extensions(c, ext, add, 4, [&] {
           return PER::IgnoredAddition(c, add[0]) && PER::IgnoredAddition(c, add[1]) &&
                  PER::IgnoredAddition(c, add[2]) &&
                  PER::Addition(c, add[3], v.messageNotUnderstood, [](auto& c, auto& o) { return c.OctetString(o); });
         });
}

template <class C>
bool Code(C& c, RequestInProgress& v)
{
  // Only the first entry can be true when encoding. The other three exist for the decoder, which
  // must know whether something stands between nonStandardData and delay.
  bool opt[4] = {v.nonStandardData.has_value(), false, false, false};
  bool ext = false;
  // The chain is broken here because the presence bits decide whether decoding can go on. Tokens
  // would come before delay, and as root components they have no length to skip by, so a message
  // that has them is refused.
  if (!c.Preamble(true, ext, opt, 4) || !SeqNum(c, v.requestSeqNum) ||
      !PER::Optional(c, opt[0], v.nonStandardData, Item))
    return false;
  // Tokens come only with security we do not offer.
  if (opt[1] || opt[2])
    return false;
  // The ICV, if present, has to be read to reach delay. The delay itself is at least 1.
  return SkipICV(c, opt[3]) && c.Integer(v.delay, 1, 65535) && PER::Extensions(c, ext);
}

// ---- The message ----

namespace {

// The messages we only tell apart: their OPTIONAL root components before
// the requestSeqNum that starts them.
int OptionalsBeforeSeqNum(RasMessage::Tag tag)
{
  using T = RasMessage::Tag;
  // Each count is the number of presence bits to pass, not of values, since the sequence number is
  // the first component after the preamble. -1 means that no sequence number can be found for the
  // tag.
  switch (tag) {
    case T::locationRequest:
      return 2;
    case T::locationConfirm:
    case T::locationReject:
      return 1;
    case T::nonStandardMessage:
      return 0;
    case T::resourcesAvailableIndicate:
    case T::resourcesAvailableConfirm:
    case T::infoRequestAck:
      return 4;
    case T::infoRequestNak:
      return 5;
    case T::serviceControlIndication:
      return 8;
    case T::serviceControlResponse:
      return 7;
    default:
      return -1;
  }
}

bool PeekSeqNum(PER::Decoder& d, int optionals, uint16_t& seq)
{
  bool ext = false;
  // Eight entries match the largest count returned above, for serviceControlIndication. A higher
  // count there needs a larger array, and callers must keep out -1, which would turn into a huge
  // size_t.
  bool opt[8] = {};
  // Reading stops after the sequence number, so the decoder is left in the middle of the message
  // and cannot be used to read what follows it.
  return d.Preamble(true, ext, opt, size_t(optionals)) && d.Integer(seq, 1, 65535);
}

}  // namespace

template <class C>
bool Code(C& c, RasMessage& v)
{
  using T = RasMessage::Tag;
  // 25 root alternatives: tags 0 to 24 are coded inline, higher ones as open types. When decoding,
  // the tag is known only after this call, so the switch depends on it.
  if (!c.Index(v.tag, 25, true))
    return false;
  switch (v.tag) {
    case T::gatekeeperRequest: return Code(c, v.gatekeeperRequest);
    case T::gatekeeperConfirm: return Code(c, v.gatekeeperConfirm);
    case T::gatekeeperReject: return Code(c, v.gatekeeperReject);
    case T::registrationRequest: return Code(c, v.registrationRequest);
    case T::registrationConfirm: return Code(c, v.registrationConfirm);
    case T::registrationReject: return Code(c, v.registrationReject);
    case T::unregistrationRequest: return Code(c, v.unregistrationRequest);
    case T::unregistrationConfirm: return Code(c, v.unregistrationConfirm);
    case T::unregistrationReject: return Code(c, v.unregistrationReject);
    case T::admissionRequest: return Code(c, v.admissionRequest);
    case T::admissionConfirm: return Code(c, v.admissionConfirm);
    case T::admissionReject: return Code(c, v.admissionReject);
    case T::bandwidthRequest: return Code(c, v.bandwidthRequest);
    case T::bandwidthConfirm: return Code(c, v.bandwidthConfirm);
    case T::bandwidthReject: return Code(c, v.bandwidthReject);
    case T::disengageRequest: return Code(c, v.disengageRequest);
    case T::disengageConfirm: return Code(c, v.disengageConfirm);
    case T::disengageReject: return Code(c, v.disengageReject);
    case T::infoRequest: return Code(c, v.infoRequest);
    case T::infoRequestResponse: return Code(c, v.infoRequestResponse);
    case T::unknownMessageResponse: return Code(c, v.unknownMessageResponse);
    // requestInProgress has tag 25, the first beyond the root, so it is coded by a nested coder s
    // inside an open type. Using c there would omit the length that peers expect.
    case T::requestInProgress: return c.OpenType([&](auto& s) { return Code(s, v.requestInProgress); });
    default:
      break;
  }
  // Only messages without a Code template of their own get here. PeekSeqNum takes a PER::Decoder,
  // so this part must not be compiled for the encoder, which refuses such a message instead.
  if constexpr (C::IsDecoder) {
    const int optionals = OptionalsBeforeSeqNum(v.tag);
    // The root tags that arrive here are the three location messages and nonStandardMessage, each
    // with a count of its own, so -1 cannot occur. Their bodies are not kept: v.contents stays
    // empty.
    if (static_cast<unsigned>(v.tag) < 25)
      return PeekSeqNum(c, optionals, v.otherSeqNum);
    // Messages beyond the root keep their encoded body in v.contents, including those of a type
    // not known here, so a caller can still pass it on or answer by tag.
    if (!c.RawOpenType(v.contents))
      return false;
    // This check keeps -1 away from PeekSeqNum. Without a count, otherSeqNum keeps its initial
    // value and the message still decodes successfully.
    if (optionals >= 0) {
      // The nested decoder reads from the stored copy, because c has already moved past the open
      // type.
      PER::Decoder sub(v.contents.data(), v.contents.size(), 1);
      return PeekSeqNum(sub, optionals, v.otherSeqNum);
    }
    return true;  // admissionConfirmSequence, or of a later version
  }
  else
    return false;
}

// ---- Interface ----

uint16_t RasMessage::GetSequenceNumber() const
{
  using T = Tag;
  // A message with a struct of its own must be listed here and in SetSequenceNumber. One that is
  // left out falls to the default without any error and reports otherSeqNum instead of its own
  // number.
  switch (tag) {
    case T::gatekeeperRequest: return gatekeeperRequest.requestSeqNum;
    case T::gatekeeperConfirm: return gatekeeperConfirm.requestSeqNum;
    case T::gatekeeperReject: return gatekeeperReject.requestSeqNum;
    case T::registrationRequest: return registrationRequest.requestSeqNum;
    case T::registrationConfirm: return registrationConfirm.requestSeqNum;
    case T::registrationReject: return registrationReject.requestSeqNum;
    case T::unregistrationRequest: return unregistrationRequest.requestSeqNum;
    case T::unregistrationConfirm: return unregistrationConfirm.requestSeqNum;
    case T::unregistrationReject: return unregistrationReject.requestSeqNum;
    case T::admissionRequest: return admissionRequest.requestSeqNum;
    case T::admissionConfirm: return admissionConfirm.requestSeqNum;
    case T::admissionReject: return admissionReject.requestSeqNum;
    case T::bandwidthRequest: return bandwidthRequest.requestSeqNum;
    case T::bandwidthConfirm: return bandwidthConfirm.requestSeqNum;
    case T::bandwidthReject: return bandwidthReject.requestSeqNum;
    case T::disengageRequest: return disengageRequest.requestSeqNum;
    case T::disengageConfirm: return disengageConfirm.requestSeqNum;
    case T::disengageReject: return disengageReject.requestSeqNum;
    case T::infoRequest: return infoRequest.requestSeqNum;
    case T::infoRequestResponse: return infoRequestResponse.requestSeqNum;
    case T::unknownMessageResponse: return unknownMessageResponse.requestSeqNum;
    case T::requestInProgress: return requestInProgress.requestSeqNum;
    default: return otherSeqNum;
  }
}

void RasMessage::SetSequenceNumber(uint16_t n)
{
  using T = Tag;
  // The number goes into the member that the current tag selects, so the tag has to be set first.
  // Changing the tag afterwards leaves the number behind in the former message.
  switch (tag) {
    case T::gatekeeperRequest: gatekeeperRequest.requestSeqNum = n; break;
    case T::gatekeeperConfirm: gatekeeperConfirm.requestSeqNum = n; break;
    case T::gatekeeperReject: gatekeeperReject.requestSeqNum = n; break;
    case T::registrationRequest: registrationRequest.requestSeqNum = n; break;
    case T::registrationConfirm: registrationConfirm.requestSeqNum = n; break;
    case T::registrationReject: registrationReject.requestSeqNum = n; break;
    case T::unregistrationRequest: unregistrationRequest.requestSeqNum = n; break;
    case T::unregistrationConfirm: unregistrationConfirm.requestSeqNum = n; break;
    case T::unregistrationReject: unregistrationReject.requestSeqNum = n; break;
    case T::admissionRequest: admissionRequest.requestSeqNum = n; break;
    case T::admissionConfirm: admissionConfirm.requestSeqNum = n; break;
    case T::admissionReject: admissionReject.requestSeqNum = n; break;
    case T::bandwidthRequest: bandwidthRequest.requestSeqNum = n; break;
    case T::bandwidthConfirm: bandwidthConfirm.requestSeqNum = n; break;
    case T::bandwidthReject: bandwidthReject.requestSeqNum = n; break;
    case T::disengageRequest: disengageRequest.requestSeqNum = n; break;
    case T::disengageConfirm: disengageConfirm.requestSeqNum = n; break;
    case T::disengageReject: disengageReject.requestSeqNum = n; break;
    case T::infoRequest: infoRequest.requestSeqNum = n; break;
    case T::infoRequestResponse: infoRequestResponse.requestSeqNum = n; break;
    case T::unknownMessageResponse: unknownMessageResponse.requestSeqNum = n; break;
    case T::requestInProgress: requestInProgress.requestSeqNum = n; break;
    // For these messages the number is only stored for GetSequenceNumber; Encode does not accept
    // them.
    default: otherSeqNum = n; break;
  }
}

const char* RasMessage::GetTagName() const
{
  // The table is indexed by the tag value, so its order must be that of the tags on the wire: XRS
  // is entry 24, the last of the root, RIP is 25 and "ACF sequence" is 32.
  static const char* const names[] = {"GRQ", "GCF", "GRJ", "RRQ", "RCF", "RRJ", "URQ", "UCF", "URJ",
                                      "ARQ", "ACF", "ARJ", "BRQ", "BCF", "BRJ", "DRQ", "DCF", "DRJ",
                                      "LRQ", "LCF", "LRJ", "IRQ", "IRR", "NonStandardMessage", "XRS",
                                      "RIP", "RAI", "RAC", "IACK", "INAK", "SCI", "SCR", "ACF sequence"};
  const unsigned index = static_cast<unsigned>(tag);
  // Decoding accepts tags beyond the table, so the bound is checked and such a tag gets a fixed
  // text. The pointers refer to static strings and need no freeing.
  return index < std::size(names) ? names[index] : "RAS message of a later version";
}

bool Encode(const RasMessage& message, std::vector<uint8_t>& out)
{
  PER::Encoder e;
  // The templates take a non-const reference because the decoder fills the same parameter. Writes
  // to fields in them must therefore stay under IsDecoder, or Encode would alter a message its
  // caller holds as const.
  if (!Code(e, const_cast<RasMessage&>(message)))
    return false;
  // The output is assigned only after the whole message has been coded, so a failure leaves the
  // caller's vector as it was.
  out = e.Complete();
  return true;
}

bool Decode(const uint8_t* data, size_t size, RasMessage& message)
{
  // The templates rely on this reset: a message used before would keep optionals and lists that
  // the new one does not carry. It also means that data must not point into message, for instance
  // into its contents.
  message = RasMessage();
  PER::Decoder d(data, size);
  // On failure the message is partly filled: the tag and the fields before the faulty place are
  // set, so callers should use it only when this returns true.
  return Code(d, message);
}

}  // namespace H225
