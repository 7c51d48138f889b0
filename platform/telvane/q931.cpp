/*
 * Builds, writes and parses Q.931 messages, held as a small header (type, call reference,
 * direction flag) and a map from element identifier to raw contents. The public Build methods
 * reset all of that through Build, some add elements with the typed setters, and Encode writes the
 * result out. On the way in, Decode fills the same fields but checks only the framing; the typed
 * getters interpret an element when asked, so they do their own checks of its length.
 */
#include "telvane/q931.h"

#include <ostream>

namespace {

constexpr PINDEX MaxDisplayLength = 82;  // H.225.0 7.2.2.6

// Keeps the printable ASCII characters of an IA5 field that came off the wire.
PString PrintableIA5(const BYTE* data, PINDEX length) {
  // Bit 8 is cleared before the range test, so 0xb1 is kept as '1'. Control characters and DEL are
  // dropped, so the result can be shorter than the field.
  PString text;
  for (PINDEX i = 0; i < length; i++) {
    BYTE c = data[i] & 0x7f;
    if (c >= 0x20 && c < 0x7f)
      text += char(c);
  }
  return text;
}

}  // namespace

Q931::Q931() = default;

// Clearing the map lets one object be reused without elements of the last message turning up in
// the next. It also means that elements must be set after Build, never before.
void Q931::Build(MsgTypes type, unsigned ref, bool fromDest) {
  informationElements.clear();
  messageType = type;
  SetCallReference(ref, fromDest);
}

// The caller's side sends Setup, hence false; the answers below pass true, and messages that
// either side may send leave the choice to the caller.
void Q931::BuildSetup(unsigned ref) {
  Build(SetupMsg, ref, false);
  SetBearerCapabilities();
}

void Q931::BuildCallProceeding(unsigned ref) { Build(CallProceedingMsg, ref, true); }
void Q931::BuildAlerting(unsigned ref) { Build(AlertingMsg, ref, true); }

void Q931::BuildConnect(unsigned ref) {
  Build(ConnectMsg, ref, true);
  SetBearerCapabilities();
}

void Q931::BuildFacility(unsigned ref, bool fromDest) { Build(FacilityMsg, ref, fromDest); }
void Q931::BuildInformation(unsigned ref, bool fromDest) { Build(InformationMsg, ref, fromDest); }

void Q931::BuildStatus(unsigned ref, bool fromDest, CallStates state, CauseValues cause) {
  Build(StatusMsg, ref, fromDest);
  SetCause(cause);
  SetCallState(state);
}

void Q931::BuildReleaseComplete(unsigned ref, bool fromDest) { Build(ReleaseCompleteMsg, ref, fromDest); }

// After a false return the object may hold a new header and the elements read before the fault, so
// its contents must not be used.
bool Q931::Decode(const BYTE* data, PINDEX length) {
  informationElements.clear();
  // The shortest message is three octets: discriminator, a call reference length of 0, and the
  // type.
  if (data == nullptr || length < 3)
    return false;
  if (data[0] != ProtocolDiscriminator)
    return false;
  PINDEX refLength = data[1];
  if ((refLength & 0xf0) != 0 || refLength > 2)
    return false;
  PINDEX pos = 2;
  // The extra octet is the message type, so neither the reference nor the type needs a further
  // check below.
  if (length < pos + refLength + 1)
    return false;
  callReference = 0;
  fromDestination = false;
  // The flag shares an octet with the top of the reference: 0x92 0x34 gives the flag set and
  // reference 0x1234. A length of 0 leaves reference 0 and the flag clear.
  if (refLength > 0) {
    fromDestination = (data[pos] & 0x80) != 0;
    callReference = data[pos] & 0x7f;
    if (refLength == 2)
      callReference = (callReference << 8) | data[pos + 1];
  }
  pos += refLength;
  messageType = MsgTypes(data[pos++]);
  if ((messageType & 0x80) != 0)
    return false;

  unsigned lockedCodeset = 0;
  int nextCodeset = -1;  // set by a non-locking shift, for one element only
  while (pos < length) {
    BYTE id = data[pos++];
    if ((id & 0x80) != 0) {
      // Single-octet element; only the shifts matter here.
      if ((id & 0xf0) == 0x90) {
        // Bit 4 tells the shifts apart: 0x9e puts only the next element in codeset 6, while 0x96
        // moves all that follow there until another locking shift.
        if ((id & 0x08) != 0)
          nextCodeset = id & 7;
        else
          lockedCodeset = id & 7;
      }
      continue;
    }
    unsigned thisCodeset = nextCodeset >= 0 ? unsigned(nextCodeset) : lockedCodeset;
    nextCodeset = -1;
    PINDEX ieLength;
    // Only the codeset 0 user-user element has a two-octet length, as H.225.0 lays down. The same
    // identifier in another codeset has one octet, and mixing them up would lose the place in the
    // message.
    if (id == UserUserIE && thisCodeset == 0) {
      if (length - pos < 2)
        return false;
      ieLength = (PINDEX(data[pos]) << 8) | data[pos + 1];
      pos += 2;
    } else {
      if (length - pos < 1)
        return false;
      ieLength = data[pos++];
    }
    // Comparing with what remains is sound because `pos` never passes `length` here.
    if (length - pos < ieLength)
      return false;
    // The first of repeated elements wins. Repeats and elements of other codesets are still
    // measured and stepped over, so a bad length in them fails the message too.
    if (thisCodeset == 0 && informationElements.count(id) == 0)
      informationElements[id] = PBYTEArray(data + pos, ieLength);
    pos += ieLength;
  }
  return true;
}

bool Q931::Encode(PBYTEArray& data) const {
  // On failure `data` is left with the part written so far.
  data.clear();
  data.push_back(ProtocolDiscriminator);
  // The reference is written in two octets whatever length it was decoded from.
  data.push_back(2);
  data.push_back(BYTE((callReference >> 8) & 0x7f) | (fromDestination ? 0x80 : 0));
  data.push_back(BYTE(callReference));
  data.push_back(BYTE(messageType));
  for (const auto& [id, contents] : informationElements) {
    data.push_back(BYTE(id));
    if (id == UserUserIE) {
      // The setters do not limit the size, so contents too long for their length field (65535
      // octets here, 255 for the others) are refused only at this point.
      if (contents.size() > 0xffff)
        return false;
      data.push_back(BYTE(contents.size() >> 8));
      data.push_back(BYTE(contents.size()));
    } else {
      if (contents.size() > 0xff)
        return false;
      data.push_back(BYTE(contents.size()));
    }
    data.insert(data.end(), contents.begin(), contents.end());
  }
  return true;
}

PString Q931::GetMessageTypeName(int type) {
  switch (type) {
    case AlertingMsg: return "Alerting";
    case CallProceedingMsg: return "CallProceeding";
    case ProgressMsg: return "Progress";
    case SetupMsg: return "Setup";
    case ConnectMsg: return "Connect";
    case SetupAckMsg: return "SetupAck";
    case ConnectAckMsg: return "ConnectAck";
    case UserInformationMsg: return "UserInformation";
    case NotifyMsg: return "Notify";
    case DisconnectMsg: return "Disconnect";
    case ReleaseMsg: return "Release";
    case ReleaseCompleteMsg: return "ReleaseComplete";
    case FacilityMsg: return "Facility";
    case StatusEnquiryMsg: return "StatusEnquiry";
    case InformationMsg: return "Information";
    case StatusMsg: return "Status";
    default: return PString::Printf("<%u>", unsigned(type));
  }
}

// An absent element and an empty one both give an empty array; HasIE tells them apart.
PBYTEArray Q931::GetIE(InformationElementCodes ie) const {
  auto it = informationElements.find(ie);
  return it != informationElements.end() ? it->second : PBYTEArray();
}

void Q931::SetIE(InformationElementCodes ie, const PBYTEArray& contents) { informationElements[ie] = contents; }

void Q931::SetBearerCapabilities(bool unrestrictedDigital) {
  // Coding ITU-T; circuit mode 64 kbit/s; layer 1 H.221/H.242, or G.711 A-law for speech.
  PBYTEArray ie;
  ie.push_back(unrestrictedDigital ? 0x88 : 0x80);
  ie.push_back(0x90);
  ie.push_back(unrestrictedDigital ? 0xa5 : 0xa3);
  SetIE(BearerCapabilityIE, ie);
}

// Gives the bare 5-bit codes: what SetBearerCapabilities stores by default reads back as 8 and 16,
// and speech as 0 and 16. The outputs are untouched on failure.
bool Q931::GetBearerCapabilities(unsigned& transferCapability, unsigned& transferRate) const {
  auto it = informationElements.find(BearerCapabilityIE);
  if (it == informationElements.end() || it->second.size() < 2)
    return false;
  transferCapability = it->second[0] & 0x1f;
  transferRate = it->second[1] & 0x1f;
  return true;
}

void Q931::SetDisplayName(const PString& name) {
  PString text = name.Left(MaxDisplayLength);
  // An empty name takes the element out, so that an earlier name does not stay in the message.
  if (text.IsEmpty()) {
    RemoveIE(DisplayIE);
    return;
  }
  SetIE(DisplayIE, PBYTEArray(reinterpret_cast<const BYTE*>(text.c_str()), text.GetLength()));
}

PString Q931::GetDisplayName() const {
  auto it = informationElements.find(DisplayIE);
  if (it == informationElements.end())
    return PString();
  return PrintableIA5(it->second.data(), it->second.size());
}

void Q931::SetNumberIE(InformationElementCodes ie, const PString& number, unsigned plan, unsigned type,
                       bool withPresentation) {
  PBYTEArray contents;
  // Bit 8 marks the last octet of the group. ISDN plan with unknown type is thus 0x01 0x80 with
  // presentation and 0x81 without.
  BYTE octet3 = BYTE(((type & 7) << 4) | (plan & 15));
  if (withPresentation) {
    contents.push_back(octet3);
    contents.push_back(0x80);  // presentation allowed, user-provided, not screened
  } else
    contents.push_back(octet3 | 0x80);
  // The limit counts the leading octets too, so the element fits a one-octet length; a longer
  // number is cut to 253 or 254 digits.
  for (PINDEX i = 0; i < number.GetLength() && contents.size() < 255; i++)
    contents.push_back(BYTE(number[i] & 0x7f));
  SetIE(ie, contents);
}

bool Q931::GetNumberIE(InformationElementCodes ie, PString& number, unsigned* plan, unsigned* type) const {
  number.MakeEmpty();
  auto it = informationElements.find(ie);
  if (it == informationElements.end() || it->second.empty())
    return false;
  const PBYTEArray& contents = it->second;
  if (plan != nullptr)
    *plan = contents[0] & 15;
  if (type != nullptr)
    *type = (contents[0] >> 4) & 7;
  // Octet 3 and its extension octets end at the first octet with bit 8 set.
  PINDEX pos = 0;
  // With 0x01 0x80 '1' '2' the loop stops at 1 and the digits start at 2.
  while (pos < contents.size() && (contents[pos] & 0x80) == 0)
    pos++;
  pos++;
  // True only if no octet had bit 8 set; `plan` and `type` have been written by then. A number
  // with no digits is not an error.
  if (pos > contents.size())
    return false;
  number = PrintableIA5(contents.data() + pos, contents.size() - pos);
  return true;
}

void Q931::SetCallingPartyNumber(const PString& number, unsigned plan, unsigned type) {
  SetNumberIE(CallingPartyNumberIE, number, plan, type, true);
}

bool Q931::GetCallingPartyNumber(PString& number) const {
  return GetNumberIE(CallingPartyNumberIE, number, nullptr, nullptr);
}

void Q931::SetCalledPartyNumber(const PString& number, unsigned plan, unsigned type) {
  SetNumberIE(CalledPartyNumberIE, number, plan, type, false);
}

bool Q931::GetCalledPartyNumber(PString& number, unsigned* plan, unsigned* type) const {
  return GetNumberIE(CalledPartyNumberIE, number, plan, type);
}

// Bit 8 on both octets says that no octet 3a follows. UserBusy at location 0 becomes 0x80 0x91.
void Q931::SetCause(CauseValues value, unsigned location) {
  PBYTEArray ie;
  ie.push_back(BYTE(0x80 | (location & 15)));  // ITU-T coding
  ie.push_back(BYTE(0x80 | (unsigned(value) & 0x7f)));
  SetIE(CauseIE, ie);
}

// ErrorInCauseIE is 0x100, beyond the seven bits of a decoded cause, so it cannot be mistaken for
// one.
Q931::CauseValues Q931::GetCause() const {
  auto it = informationElements.find(CauseIE);
  if (it == informationElements.end() || it->second.size() < 2)
    return ErrorInCauseIE;
  const PBYTEArray& ie = it->second;
  PINDEX pos = (ie[0] & 0x80) != 0 ? 1 : 2;  // octet 3a when octet 3 is not the last
  if (pos >= ie.size())
    return ErrorInCauseIE;
  return CauseValues(ie[pos] & 0x7f);
}

// The two top bits, the coding standard, stay 0 for ITU-T.
void Q931::SetCallState(CallStates state) {
  PBYTEArray ie;
  ie.push_back(BYTE(unsigned(state) & 0x3f));
  SetIE(CallStateIE, ie);
}

bool Q931::GetCallState(CallStates& state) const {
  auto it = informationElements.find(CallStateIE);
  if (it == informationElements.end() || it->second.empty())
    return false;
  state = CallStates(it->second[0] & 0x3f);
  return true;
}

// The protocol octet counts towards the element, so Encode accepts at most 65534 octets of `data`.
void Q931::SetUserUser(const PBYTEArray& data, BYTE protocol) {
  PBYTEArray ie;
  ie.reserve(data.size() + 1);
  ie.push_back(protocol);
  ie.insert(ie.end(), data.begin(), data.end());
  SetIE(UserUserIE, ie);
}

// An element with only the protocol octet succeeds with empty `data`. On failure `data` is emptied
// but `protocol` is not written.
bool Q931::GetUserUser(PBYTEArray& data, BYTE* protocol) const {
  data.clear();
  auto it = informationElements.find(UserUserIE);
  if (it == informationElements.end() || it->second.empty())
    return false;
  if (protocol != nullptr)
    *protocol = it->second[0];
  data.assign(it->second.begin() + 1, it->second.end());
  return true;
}

// Prints identifiers and sizes, not contents: 120 octets of user-user data show as IE7e[120].
void Q931::PrintOn(std::ostream& strm) const {
  strm << "Q931 " << GetMessageTypeName() << " callRef=" << callReference << (fromDestination ? " (dest)" : "");
  for (const auto& [id, contents] : informationElements)
    strm << PString::Printf(" IE%02x[%u]", id, unsigned(contents.size()));
}
