#include "asn_fixtures.h"

#include <cctype>

namespace AsnFixtures {

using namespace H225;

// Gives two lower-case digits per octet with a space between octets: {0x0a, 0xff} becomes "0a ff".
// Bytes reads this form back.
std::string Hex(const std::vector<uint8_t>& bytes)
{
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (uint8_t b : bytes) {
    if (!text.empty())
      text += ' ';
    text += digits[b >> 4];
    text += digits[b & 15];
  }
  return text;
}

// Collects hex digits in pairs and skips whatever is not a hex digit, so "0a ff" gives {0x0a,
// 0xff}. A last digit without a partner is dropped. Leave out a 0x prefix: its 0 would count as a
// digit and shift the pairs.
std::vector<uint8_t> Bytes(const std::string& hex)
{
  std::vector<uint8_t> bytes;
  unsigned value = 0;
  int nibbles = 0;
  for (char ch : hex) {
    if (!std::isxdigit(static_cast<unsigned char>(ch)))
      continue;
    value = value * 16 + unsigned(std::isdigit(static_cast<unsigned char>(ch)) ? ch - '0' : std::tolower(ch) - 'a' + 10);
    if (++nibbles == 2) {
      bytes.push_back(uint8_t(value));
      value = 0;
      nibbles = 0;
    }
  }
  return bytes;
}

H225::EndpointType OurEndpoint()
{
  EndpointType endpoint;
  VendorIdentifier vendor;
  vendor.vendor.t35CountryCode = 9;
  vendor.vendor.manufacturerCode = 12345;
  vendor.productId = std::vector<uint8_t>{'V', 'o', 'c', 'a', 'r', 't', 'a'};
  vendor.versionId = std::vector<uint8_t>{'1', '.', '0'};
  endpoint.vendor = vendor;
  endpoint.terminal = NodeInfo{};
  return endpoint;
}

// Fills the identifier with a run that shows its seed: Guid(1) is 10 11 ... 1f. Seeds 0 to 15 give
// different values; from 16 on the cast wraps, and Guid(16) equals Guid(0). The messages here use
// Guid(1) for the conference and Guid(2) for the call.
H225::GloballyUniqueID Guid(uint8_t seed)
{
  GloballyUniqueID guid{};
  for (size_t i = 0; i < guid.size(); ++i)
    guid[i] = uint8_t(seed * 16 + i);
  return guid;
}

namespace {

constexpr std::array<uint8_t, 4> Caller = {127, 0, 0, 1};
constexpr std::array<uint8_t, 4> Callee = {127, 0, 0, 2};

// Encodes a bare logical channel with no message choice around it, the form H.323 uses for a
// fastStart element.
std::vector<uint8_t> Encoded(const H245::OpenLogicalChannel& olc)
{
  std::vector<uint8_t> bytes;
  H245::Encode(olc, bytes);
  return bytes;
}

std::vector<uint8_t> Encoded(const H245::MultimediaSystemControlMessage& msg)
{
  std::vector<uint8_t> bytes;
  H245::Encode(msg, bytes);
  return bytes;
}

// Gives the frame common to the H.225 builders. The tag decides which member of h323_message_body
// counts, so a builder must fill the member named like the tag it passed.
H323_UserInformation Body(H323_MessageBody::Tag tag)
{
  H323_UserInformation uuie;
  uuie.h323_uu_pdu.h323_message_body.tag = tag;
  uuie.h323_uu_pdu.h245Tunnelling = true;
  return uuie;
}

// Describes the RTP session of a channel. Without a mediaPort the mediaChannel stays absent, as
// when a sender leaves the receiving address for the other side to give. TransportAddress needs
// its H245 prefix here, because the plain name means the H.225 type.
H245::H2250LogicalChannelParameters Session(std::optional<uint16_t> mediaPort, uint16_t controlPort,
                                            const std::array<uint8_t, 4>& ip)
{
  H245::H2250LogicalChannelParameters parameters;
  parameters.sessionID = 1;
  if (mediaPort)
    parameters.mediaChannel = H245::TransportAddress::IPv4(ip, *mediaPort);
  parameters.mediaControlChannel = H245::TransportAddress::IPv4(ip, controlPort);
  return parameters;
}

}  // namespace

// Proposes the channel from caller to callee, so the forward parameters describe the audio. The
// caller names just its RTCP address; the RTP address is for the callee to give in Connect.
H245::OpenLogicalChannel FastStartTransmit()
{
  H245::OpenLogicalChannel olc;
  olc.forwardLogicalChannelNumber = 1;
  auto& forward = olc.forwardLogicalChannelParameters;
  forward.dataType.tag = H245::DataType::Tag::audioData;
  forward.dataType.audioData = H245::AudioCapability(H245::AudioCapability::Tag::g711Ulaw64k, 20);
  forward.multiplexParameters.tag = H245::MultiplexParameters::Tag::h2250LogicalChannelParameters;
  forward.multiplexParameters.h2250LogicalChannelParameters = Session(std::nullopt, 5005, Caller);
  return olc;
}

// Proposes the opposite direction. The caller still writes the OpenLogicalChannel, so the audio
// stands in the reverse parameters and the forward half is nullData. As the receiver, the caller
// gives RTP port 5004 next to RTCP port 5005.
H245::OpenLogicalChannel FastStartReceive()
{
  H245::OpenLogicalChannel olc;
  olc.forwardLogicalChannelNumber = 2;
  auto& forward = olc.forwardLogicalChannelParameters;
  forward.dataType.tag = H245::DataType::Tag::nullData;
  forward.multiplexParameters.tag = H245::MultiplexParameters::Tag::none;
  H245::ReverseLogicalChannelParameters reverse;
  reverse.dataType.tag = H245::DataType::Tag::audioData;
  reverse.dataType.audioData = H245::AudioCapability(H245::AudioCapability::Tag::g711Ulaw64k, 20);
  H245::MultiplexParameters mux;
  mux.tag = H245::MultiplexParameters::Tag::h2250LogicalChannelParameters;
  mux.h2250LogicalChannelParameters = Session(5004, 5005, Caller);
  reverse.multiplexParameters = mux;
  olc.reverseLogicalChannelParameters = reverse;
  return olc;
}

H225::H323_UserInformation Setup()
{
  auto uuie = Body(H323_MessageBody::Tag::setup);
  auto& setup = uuie.h323_uu_pdu.h323_message_body.setup;
  setup.protocolIdentifier = ProtocolId();
  setup.sourceAddress = AliasAddresses{AliasAddress::H323ID(u"caller"), AliasAddress::DialledDigits("5551000")};
  setup.sourceInfo = OurEndpoint();
  setup.destinationAddress = AliasAddresses{AliasAddress::DialledDigits("1234")};
  setup.destCallSignalAddress = TransportAddress::IPv4(Callee, 1720);
  setup.conferenceID = Guid(1);
  setup.conferenceGoal = ConferenceGoal::create;
  setup.callType = CallType::pointToPoint;
  setup.sourceCallSignalAddress = TransportAddress::IPv4(Caller, 40000);
  setup.callIdentifier.guid = Guid(2);
  setup.fastStart = OctetStrings{Encoded(FastStartTransmit()), Encoded(FastStartReceive())};
  setup.mediaWaitForConnect = false;
  setup.canOverlapSend = false;
  uuie.h323_uu_pdu.h245Control = OctetStrings{Encoded(TerminalCapabilitySet())};
  return uuie;
}

H225::H323_UserInformation CallProceeding()
{
  auto uuie = Body(H323_MessageBody::Tag::callProceeding);
  auto& body = uuie.h323_uu_pdu.h323_message_body.callProceeding;
  body.protocolIdentifier = ProtocolId();
  body.destinationInfo = OurEndpoint();
  body.callIdentifier.guid = Guid(2);
  return uuie;
}

H225::H323_UserInformation Alerting()
{
  auto uuie = Body(H323_MessageBody::Tag::alerting);
  auto& body = uuie.h323_uu_pdu.h323_message_body.alerting;
  body.protocolIdentifier = ProtocolId();
  body.destinationInfo = OurEndpoint();
  body.callIdentifier.guid = Guid(2);
  body.presentationIndicator = PER::Choice<PresentationIndicator>(PresentationIndicator::presentationAllowed);
  body.screeningIndicator = ScreeningIndicator::networkProvided;
  return uuie;
}

H225::H323_UserInformation Connect()
{
  auto uuie = Body(H323_MessageBody::Tag::connect);
  auto& body = uuie.h323_uu_pdu.h323_message_body.connect;
  body.protocolIdentifier = ProtocolId();
  body.h245Address = TransportAddress::IPv4(Callee, 30000);
  body.destinationInfo = OurEndpoint();
  body.conferenceID = Guid(1);
  body.callIdentifier.guid = Guid(2);

  auto transmit = FastStartTransmit();  // the caller's channel to us
  // Replaces the caller's session as a whole: the answer names our RTP port 6000 and RTCP port
  // 6001, where the proposal had RTCP port 5005 and no RTP address.
  transmit.forwardLogicalChannelParameters.multiplexParameters.h2250LogicalChannelParameters =
      Session(6000, 6001, Callee);
  auto receive = FastStartReceive();  // our channel to the caller
  // We send on this channel, so it gets a number of our own instead of the proposed 2. The reverse
  // parameters keep the caller's ports, which is why the test finds 6000, 6001, 5004, 5005 in
  // Connect.
  receive.forwardLogicalChannelNumber = 3;
  body.fastStart = OctetStrings{Encoded(transmit), Encoded(receive)};
  body.displayName = std::vector<DisplayName>{DisplayName{std::nullopt, u"Vocarta IVR"}};
  return uuie;
}

H225::H323_UserInformation ReleaseComplete()
{
  auto uuie = Body(H323_MessageBody::Tag::releaseComplete);
  auto& body = uuie.h323_uu_pdu.h323_message_body.releaseComplete;
  body.protocolIdentifier = ProtocolId();
  body.reason = ReleaseCompleteReason(ReleaseCompleteReason::Tag::undefinedReason);
  body.callIdentifier.guid = Guid(2);
  return uuie;
}

H225::H323_UserInformation Facility()
{
  auto uuie = Body(H323_MessageBody::Tag::facility);
  auto& body = uuie.h323_uu_pdu.h323_message_body.facility;
  body.protocolIdentifier = ProtocolId();
  body.conferenceID = Guid(1);
  body.reason = FacilityReason::startH245;
  body.callIdentifier.guid = Guid(2);
  body.h245Address = TransportAddress::IPv4(Callee, 30001);
  return uuie;
}

H225::H323_UserInformation Information()
{
  auto uuie = Body(H323_MessageBody::Tag::information);
  auto& body = uuie.h323_uu_pdu.h323_message_body.information;
  body.protocolIdentifier = ProtocolId();
  body.callIdentifier.guid = Guid(2);
  return uuie;
}

H225::H323_UserInformation Progress()
{
  auto uuie = Body(H323_MessageBody::Tag::progress);
  auto& body = uuie.h323_uu_pdu.h323_message_body.progress;
  body.protocolIdentifier = ProtocolId();
  body.destinationInfo = OurEndpoint();
  body.callIdentifier.guid = Guid(2);
  return uuie;
}

H225::H323_UserInformation Status()
{
  auto uuie = Body(H323_MessageBody::Tag::status);
  auto& body = uuie.h323_uu_pdu.h323_message_body.status;
  body.protocolIdentifier = ProtocolId();
  body.callIdentifier.guid = Guid(2);
  return uuie;
}

H225::H323_UserInformation StatusInquiry()
{
  auto uuie = Body(H323_MessageBody::Tag::statusInquiry);
  auto& body = uuie.h323_uu_pdu.h323_message_body.statusInquiry;
  body.protocolIdentifier = ProtocolId();
  body.callIdentifier.guid = Guid(2);
  return uuie;
}

// Fills the table, sorts the entry numbers into audio and input, then states in one descriptor
// what can be used together. Moving an entry renumbers those after it and changes the lists that
// the H.245 Wireshark test expects.
H245::MultimediaSystemControlMessage TerminalCapabilitySet()
{
  using H245::AudioCapability;
  using H245::Capability;
  using H245::UserInputCapability;
  auto msg = H245::MultimediaSystemControlMessage::Request(H245::RequestMessage::Tag::terminalCapabilitySet);
  auto& tcs = msg.request.terminalCapabilitySet;
  tcs.sequenceNumber = 1;
  tcs.protocolIdentifier = H245::ProtocolId();
  H245::MultiplexCapability mux;
  mux.tag = H245::MultiplexCapability::Tag::h2250Capability;
  tcs.multiplexCapability = mux;

  const auto rx = Capability::Tag::receiveAudioCapability;
  AudioCapability g7231;
  g7231.tag = AudioCapability::Tag::g7231;
  g7231.g7231 = {1, false};
  AudioCapability gsm;
  gsm.tag = AudioCapability::Tag::gsmFullRate;
  gsm.gsm.audioUnitSize = 33;
  const Capability capabilities[] = {
      Capability::Audio(rx, g7231),
      Capability::Audio(rx, AudioCapability(AudioCapability::Tag::g729AnnexA, 2)),
      Capability::Audio(rx, AudioCapability(AudioCapability::Tag::g729, 2)),
      Capability::Audio(rx, gsm),
      Capability::Audio(rx, AudioCapability(AudioCapability::Tag::g711Alaw64k, 20)),
      Capability::Audio(rx, AudioCapability(AudioCapability::Tag::g711Ulaw64k, 20)),
      Capability::UserInput(Capability::Tag::receiveAndTransmitUserInputCapability, UserInputCapability::Tag::basicString),
      Capability::UserInput(Capability::Tag::receiveAndTransmitUserInputCapability, UserInputCapability::Tag::iA5String),
      Capability::UserInput(Capability::Tag::receiveAndTransmitUserInputCapability, UserInputCapability::Tag::generalString),
      Capability::UserInput(Capability::Tag::receiveAndTransmitUserInputCapability, UserInputCapability::Tag::dtmf),
      Capability::UserInput(Capability::Tag::receiveAndTransmitUserInputCapability, UserInputCapability::Tag::hookflash),
      Capability::TelephonyEvents(101),
  };
  // The table is optional; emplace makes it present and empty, which the loop below needs before
  // it can push.
  tcs.capabilityTable.emplace();
  H245::AlternativeCapabilitySet audio, input;
  // Entry numbers run from 1 to 12 for the twelve capabilities. The number is raised after both
  // uses, so the table and the sets refer to the same entry.
  uint16_t number = 1;
  for (const auto& capability : capabilities) {
    tcs.capabilityTable->push_back({number, capability});
    (capability.IsAudio() ? audio : input).push_back(number);
    ++number;
  }
  H245::CapabilityDescriptor descriptor;
  descriptor.capabilityDescriptorNumber = 0;
  // H.245 reads each inner set as alternatives and the sets together as simultaneous: one entry
  // from audio may run alongside one from input.
  descriptor.simultaneousCapabilities = std::vector<H245::AlternativeCapabilitySet>{audio, input};
  tcs.capabilityDescriptors = std::vector<H245::CapabilityDescriptor>{descriptor};
  return msg;
}

H245::MultimediaSystemControlMessage MasterSlaveDetermination()
{
  auto msg = H245::MultimediaSystemControlMessage::Request(H245::RequestMessage::Tag::masterSlaveDetermination);
  msg.request.masterSlaveDetermination.terminalType = 50;
  msg.request.masterSlaveDetermination.statusDeterminationNumber = 0x123456;
  return msg;
}

// A channel opened from the callee's side, with RTCP port 6001 and no RTP address, since
// OpenLogicalChannelAck brings that. Channel number 101 must match in both; it has no link with
// the 101 passed to TelephonyEvents.
H245::MultimediaSystemControlMessage OpenLogicalChannel()
{
  auto msg = H245::MultimediaSystemControlMessage::Request(H245::RequestMessage::Tag::openLogicalChannel);
  auto& olc = msg.request.openLogicalChannel;
  olc.forwardLogicalChannelNumber = 101;
  auto& forward = olc.forwardLogicalChannelParameters;
  forward.dataType.tag = H245::DataType::Tag::audioData;
  forward.dataType.audioData = H245::AudioCapability(H245::AudioCapability::Tag::g711Alaw64k, 20);
  forward.multiplexParameters.tag = H245::MultiplexParameters::Tag::h2250LogicalChannelParameters;
  auto& session = forward.multiplexParameters.h2250LogicalChannelParameters;
  session = Session(std::nullopt, 6001, Callee);
  // Has to follow the assignment above, which replaces the whole structure.
  session.silenceSuppression = false;
  return msg;
}

H245::MultimediaSystemControlMessage OpenLogicalChannelAck()
{
  auto msg = H245::MultimediaSystemControlMessage::Response(H245::ResponseMessage::Tag::openLogicalChannelAck);
  auto& ack = msg.response.openLogicalChannelAck;
  ack.forwardLogicalChannelNumber = 101;
  H245::H2250LogicalChannelAckParameters parameters;
  parameters.sessionID = 1;
  parameters.mediaChannel = H245::TransportAddress::IPv4(Caller, 5004);
  parameters.mediaControlChannel = H245::TransportAddress::IPv4(Caller, 5005);
  ack.forwardMultiplexAckParameters = parameters;
  return msg;
}

// Carries one key press, with digit turned into a one-character string. H.245 counts the duration
// in milliseconds and starts its range at 1.
H245::MultimediaSystemControlMessage UserInputSignal(char digit, uint16_t duration)
{
  auto msg = H245::MultimediaSystemControlMessage::Indication(H245::IndicationMessage::Tag::userInput);
  msg.indication.userInput.tag = H245::UserInputIndication::Tag::signal;
  msg.indication.userInput.signal.signalType = std::string(1, digit);
  msg.indication.userInput.signal.duration = duration;
  return msg;
}

H245::MultimediaSystemControlMessage UserInputAlphanumeric(const std::string& digits)
{
  auto msg = H245::MultimediaSystemControlMessage::Indication(H245::IndicationMessage::Tag::userInput);
  msg.indication.userInput.tag = H245::UserInputIndication::Tag::alphanumeric;
  msg.indication.userInput.alphanumeric = digits;
  return msg;
}

}  // namespace AsnFixtures
