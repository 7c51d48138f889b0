/*
 * Turns raw bytes into a signalling message and back, and answers questions about the call it
 * describes. Read fills q931 first and then decodes the user-user contents found inside it into
 * uuie; Write starts from the same two members and packs them the other way. The getters look in
 * q931, in the body held by uuie, or in one and then the other. Fields shared by several message
 * kinds are reached through ForBody, which picks the body structure by its tag, so the tag has to
 * be set before those fields are touched. For a new message call BuildBody before
 * SetProtocolVersion, because BuildBody writes the default protocol identifier.
 */
#include "telvane/callsignal.h"

#include <ostream>

H323SignalPDU::H323SignalPDU() = default;

H323SignalPDU::ReadResult H323SignalPDU::Read(const BYTE* data, PINDEX length) {
  // Cleared before anything can fail, so a read that stops early does not leave the previous
  // message's body behind.
  uuie = H225::H323_UserInformation();
  if (!q931.Decode(data, length))
    return ReadBadQ931;
  PBYTEArray contents;
  BYTE protocol = 0;
  // An element that is present but empty counts as missing, so the H.225.0 decoder is not given
  // zero bytes.
  if (!q931.GetUserUser(contents, &protocol) || contents.empty())
    return ReadNoUserUser;
  if (protocol != Q931::UserUserProtocolX208)
    return ReadBadUserUser;
  if (!H225::Decode(contents.data(), contents.size(), uuie))
    return ReadBadUserUser;
  return ReadOK;
}

bool H323SignalPDU::Write(PBYTEArray& data) const {
  std::vector<uint8_t> contents;
  if (!H225::Encode(uuie, contents, rootOnly))
    return false;
  // The user-user element is set on a copy: Write is const, and the stored q931 keeps what it
  // held.
  Q931 message = q931;
  message.SetUserUser(PBYTEArray(contents.data(), contents.size()));
  return message.Encode(data);
}

// The result is true when something was lost, not when the number is good: "12a3" gives "123" and
// true, "123" gives "123" and false. The two arguments must be different strings, since number is
// emptied before raw is read.
bool H323SignalPDU::FilterDialledNumber(const PString& raw, PString& number) {
  number.MakeEmpty();
  bool dropped = false;
  for (PINDEX i = 0; i < raw.GetLength(); i++) {
    char c = raw[i];
    if ((c >= '0' && c <= '9') || c == '*' || c == '#' || c == '+' || c == ',')
      number += c;
    else
      dropped = true;
  }
  return dropped;
}

bool H323SignalPDU::GetDestinationE164(PString& number) const {
  number.MakeEmpty();
  PString raw;
  // A Called Party Number that is present but empty also falls through to the aliases.
  if (!q931.GetCalledPartyNumber(raw) || raw.IsEmpty()) {
    raw.MakeEmpty();
    const H225::H323_MessageBody& body = GetBody();
    if (body.tag == H225::H323_MessageBody::Tag::setup && body.setup.destinationAddress) {
      for (const auto& alias : *body.setup.destinationAddress) {
        if (alias.tag == H225::AliasAddress::Tag::dialledDigits) {
          raw = PString(alias.text);
          break;
        }
      }
    }
  }
  // The first dialledDigits alias ends the search even when its text is empty, and that case ends
  // here too.
  if (raw.IsEmpty())
    return false;
  // The number reaches session variables, speech and the call log.
  if (FilterDialledNumber(raw, number))
    PTRACE(2, "H225\tCalled number \"" << raw << "\" had characters no dialled number holds; kept \"" << number
                                       << '"');
  // A number made up wholly of dropped characters, such as "abc", is empty by now and counts as no
  // number.
  return !number.IsEmpty();
}

// An empty string means the alias has no text form here; AliasesToString and GetSourceName rely on
// that to pass over it.
PString H323SignalPDU::AliasToString(const H225::AliasAddress& alias) {
  using T = H225::AliasAddress::Tag;
  switch (alias.tag) {
    case T::dialledDigits:
      return PString(alias.text);
    case T::h323_ID:
      return PString::FromUCS2(alias.h323_ID);
    case T::url_ID:
      return PString(alias.text);
    case T::email_ID:
      return "mailto:" + PString(alias.text);
    case T::partyNumber:
      return PString(alias.partyNumber.digits);
    case T::transportID: {
      std::array<uint8_t, 4> ip;
      uint16_t port;
      if (alias.transportID.GetIPv4(ip, port))
        return PIPSocket::Address(ip[0], ip[1], ip[2], ip[3]).AsString() + ":" + PString::Num(unsigned(port));
      return PString();
    }
    default:
      return PString();
  }
}

// Empty results are skipped before the separator is added, so "1001", an unsupported kind and
// "desk" give "1001, desk" with no gap.
PString H323SignalPDU::AliasesToString(const H225::AliasAddresses& aliases) {
  PString text;
  for (const auto& alias : aliases) {
    PString one = AliasToString(alias);
    if (one.IsEmpty())
      continue;
    if (!text.IsEmpty())
      text += ", ";
    text += one;
  }
  return text;
}

PString H323SignalPDU::GetSourceAliases() const {
  const H225::H323_MessageBody& body = GetBody();
  if (body.tag == H225::H323_MessageBody::Tag::setup && body.setup.sourceAddress)
    return AliasesToString(*body.setup.sourceAddress);
  return PString();
}

PString H323SignalPDU::GetDestinationAliases() const {
  const H225::H323_MessageBody& body = GetBody();
  if (body.tag == H225::H323_MessageBody::Tag::setup && body.setup.destinationAddress)
    return AliasesToString(*body.setup.destinationAddress);
  return PString();
}

PString H323SignalPDU::GetSourceName() const {
  PString name = q931.GetDisplayName();
  if (!name.IsEmpty())
    return name;
  const H225::H323_MessageBody& body = GetBody();
  if (body.tag == H225::H323_MessageBody::Tag::setup && body.setup.sourceAddress) {
    // Takes the first alias that yields text, not simply the first one in the list.
    for (const auto& alias : *body.setup.sourceAddress) {
      name = AliasToString(alias);
      if (!name.IsEmpty())
        return name;
    }
  }
  // On every path name is empty at this point, so nothing from the alias loop can be mistaken for
  // a calling number.
  q931.GetCallingPartyNumber(name);
  return name;
}

namespace {

// Visits the fields shared by the message kinds.
template <class Body, class F>
void ForBody(Body& body, F&& f) {
  using T = H225::H323_MessageBody::Tag;
  // Calls f at most once, with the structure the tag selects. As f is compiled for every type
  // listed, it must be valid for each of them. For other tags f is not called, and the callers
  // return the value they started with.
  switch (body.tag) {
    case T::setup: f(body.setup); break;
    case T::callProceeding: f(body.callProceeding); break;
    case T::connect: f(body.connect); break;
    case T::alerting: f(body.alerting); break;
    case T::information: f(body.information); break;
    case T::releaseComplete: f(body.releaseComplete); break;
    case T::facility: f(body.facility); break;
    case T::progress: f(body.progress); break;
    case T::status: f(body.status); break;
    case T::statusInquiry: f(body.statusInquiry); break;
    case T::setupAcknowledge: f(body.setupAcknowledge); break;
    case T::notify: f(body.notify); break;
    default: break;
  }
}

// These concepts let a visitor test for a member at compile time, so that "if constexpr" discards
// the access for message kinds without it, which would not compile otherwise.
template <class U>
concept HasFastStart = requires(U u) { u.fastStart; };
template <class U>
concept HasH245Address = requires(U u) { u.h245Address; };
template <class U>
concept HasFastConnectRefused = requires(U u) { u.fastConnectRefused; };

}  // namespace

unsigned H323SignalPDU::GetProtocolVersion() const {
  unsigned version = 0;
  ForBody(GetBody(), [&](const auto& uuie) { version = H225::ProtocolVersion(uuie.protocolIdentifier); });
  return version;
}

// There are two levels of absence: nullptr means this message kind has no such field, while a
// pointer to an empty optional means the kind has it but this message left it out. The pointer
// leads into uuie, so a later Read or BuildBody changes what it refers to.
const std::optional<H225::OctetStrings>* H323SignalPDU::GetFastStart() const {
  const std::optional<H225::OctetStrings>* result = nullptr;
  ForBody(GetBody(), [&](const auto& uuie) {
    if constexpr (HasFastStart<std::decay_t<decltype(uuie)>>)
      result = &uuie.fastStart;
  });
  return result;
}

// Gives write access to the same field, so a caller can fill in the optional of a message being
// built.
std::optional<H225::OctetStrings>* H323SignalPDU::GetFastStart() {
  std::optional<H225::OctetStrings>* result = nullptr;
  ForBody(GetBody(), [&](auto& uuie) {
    if constexpr (HasFastStart<std::decay_t<decltype(uuie)>>)
      result = &uuie.fastStart;
  });
  return result;
}

const std::optional<H225::TransportAddress>* H323SignalPDU::GetH245Address() const {
  const std::optional<H225::TransportAddress>* result = nullptr;
  ForBody(GetBody(), [&](const auto& uuie) {
    if constexpr (HasH245Address<std::decay_t<decltype(uuie)>>)
      result = &uuie.h245Address;
  });
  return result;
}

std::optional<H225::TransportAddress>* H323SignalPDU::GetH245Address() {
  std::optional<H225::TransportAddress>* result = nullptr;
  ForBody(GetBody(), [&](auto& uuie) {
    if constexpr (HasH245Address<std::decay_t<decltype(uuie)>>)
      result = &uuie.h245Address;
  });
  return result;
}

bool H323SignalPDU::IsFastConnectRefused() const {
  bool refused = false;
  ForBody(GetBody(), [&](const auto& uuie) {
    if constexpr (HasFastConnectRefused<std::decay_t<decltype(uuie)>>)
      refused = uuie.fastConnectRefused;
  });
  return refused;
}

const H225::CallIdentifier* H323SignalPDU::GetCallIdentifier() const {
  const H225::CallIdentifier* result = nullptr;
  ForBody(GetBody(), [&](const auto& uuie) { result = &uuie.callIdentifier; });
  return result;
}

void H323SignalPDU::BuildBody(H225::H323_MessageBody::Tag tag, const H225::CallIdentifier& callIdentifier) {
  uuie = H225::H323_UserInformation();
  H225::H323_MessageBody& body = GetBody();
  // The tag must be in place before ForBody runs, because it decides which structure receives the
  // identifiers.
  body.tag = tag;
  ForBody(body, [&](auto& uuie) {
    uuie.protocolIdentifier = H225::ProtocolId();
    uuie.callIdentifier = callIdentifier;
  });
}

void H323SignalPDU::SetProtocolVersion(unsigned version) {
  ForBody(GetBody(), [&](auto& uuie) { uuie.protocolIdentifier = H225::ProtocolId(version); });
  // Write hands this flag to the H.225.0 encoder. Version 1 sets it, and version 2 or later clears
  // it again.
  rootOnly = version < 2;
}

void H323SignalPDU::PrintOn(std::ostream& strm) const {
  strm << q931;
  const std::optional<H225::OctetStrings>* fastStart = GetFastStart();
  if (fastStart != nullptr && *fastStart)
    strm << " fastStart[" << (*fastStart)->size() << ']';
  // h245Control sits beside the message body, not inside it, so it is read directly without
  // ForBody.
  if (uuie.h323_uu_pdu.h245Control)
    strm << " h245Control[" << uuie.h323_uu_pdu.h245Control->size() << ']';
}
