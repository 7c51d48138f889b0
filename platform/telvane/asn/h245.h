// H.245 control messages (module MULTIMEDIA-SYSTEM-CONTROL): what an H.323
// endpoint needs for capability exchange, master-slave determination,
// logical channels, round-trip delay, user input and ending the session.
//
// Usage:
//   H245::MultimediaSystemControlMessage msg;
//   size_t used = 0;
//   if (!H245::Decode(pdu.data(), pdu.size(), msg, &used)) -> malformed
//   if (msg.tag == H245::MultimediaSystemControlMessage::Tag::request &&
//       msg.request.tag == H245::RequestMessage::Tag::terminalCapabilitySet) ...
//   if (!msg.Understood()) -> answer functionNotUnderstood (requests,
//       responses and commands) or ignore (indications)
//
//   auto reply = H245::MultimediaSystemControlMessage::Response(H245::ResponseMessage::Tag::terminalCapabilitySetAck);
//   reply.response.terminalCapabilitySetAck.sequenceNumber = 1;
//   std::vector<uint8_t> bytes; H245::Encode(reply, bytes);
//
// Fast Connect proposals are OpenLogicalChannel encodings: Encode/Decode of
// an OpenLogicalChannel alone serve the fastStart elements of H.225.0.
//
// Naming follows MULTIMEDIA-SYSTEM-CONTROL.asn ('-' becomes '_'). OPTIONAL
// components are std::optional; a CHOICE is a struct with a `tag` numbered
// like its ASN.1 alternatives (root first, then extensions) and a member per
// alternative that we use. Alternatives we do not use are kept so that they
// can be sent back (functionNotUnderstood) and skipped safely:
//  - extension alternatives by their open-type octets (`contents`), also
//    for tags beyond the named ones (later versions);
//  - root alternatives by their bits (`raw`, PER::RawBits), walked in full
//    (video and data capabilities, H.222/H.223/V.76 parameters, ...).
// Extension additions we do not use (genericInformation, encryptionSync,
// separateStack, transportCapability, redundancyEncoding, ...) are skipped
// when decoding and never sent.
#pragma once

#include "per.h"

namespace H245 {

// H.245 version we claim in our terminal capability sets.
inline constexpr unsigned OurVersion = 7;

// {itu-t(0) recommendation(0) h(8) 245 version(0) N}
PER::ObjectIdentifier ProtocolId(unsigned version = OurVersion);

struct NonStandardIdentifier {
  enum class Tag : unsigned { object, h221NonStandard };  // not extensible
  Tag tag = Tag::h221NonStandard;
  PER::ObjectIdentifier object;
  uint8_t t35CountryCode = 0;
  uint8_t t35Extension = 0;
  uint16_t manufacturerCode = 0;
  bool operator==(const NonStandardIdentifier&) const = default;
};

struct NonStandardParameter {
  NonStandardIdentifier nonStandardIdentifier;
  std::vector<uint8_t> data;
  bool operator==(const NonStandardParameter&) const = default;
};

struct NonStandardMessage {
  NonStandardParameter nonStandardData;
  bool operator==(const NonStandardMessage&) const = default;
};

struct UnicastAddress {
  enum class Tag : unsigned { iPAddress, iPXAddress, iP6Address, netBios, iPSourceRouteAddress, nsap, nonStandardAddress };
  Tag tag = Tag::iPAddress;
  std::array<uint8_t, 4> network{};   // iPAddress
  std::array<uint8_t, 16> network6{};  // iP6Address
  uint16_t tsapIdentifier = 0;         // iPAddress, iP6Address
  PER::RawBits raw;                    // iPXAddress, netBios, iPSourceRouteAddress
  std::vector<uint8_t> contents;       // nsap, nonStandardAddress, later ones
  bool operator==(const UnicastAddress&) const = default;
};

struct MulticastAddress {
  enum class Tag : unsigned { iPAddress, iP6Address, nsap, nonStandardAddress };
  Tag tag = Tag::iPAddress;
  std::array<uint8_t, 4> network{};
  std::array<uint8_t, 16> network6{};
  uint16_t tsapIdentifier = 0;
  std::vector<uint8_t> contents;
  bool operator==(const MulticastAddress&) const = default;
};

struct TransportAddress {
  enum class Tag : unsigned { unicastAddress, multicastAddress };
  Tag tag = Tag::unicastAddress;
  UnicastAddress unicastAddress;
  MulticastAddress multicastAddress;
  std::vector<uint8_t> contents;

  static TransportAddress IPv4(const std::array<uint8_t, 4>& ip, uint16_t port);
  // The address and port of a unicast iPAddress; false for any other kind.
  bool GetIPv4(std::array<uint8_t, 4>& ip, uint16_t& port) const;
  bool operator==(const TransportAddress&) const = default;
};

struct TerminalLabel {
  uint8_t mcuNumber = 0;       // 0..192
  uint8_t terminalNumber = 0;  // 0..192
  bool operator==(const TerminalLabel&) const = default;
};

// ---- Capabilities ----

struct GSMAudioCapability {
  uint16_t audioUnitSize = 1;  // 1..256
  bool comfortNoise = false;
  bool scrambled = false;
  bool operator==(const GSMAudioCapability&) const = default;
};

struct G7231Parameters {
  uint16_t maxAl_sduAudioFrames = 1;  // 1..256
  bool silenceSuppression = false;
  bool operator==(const G7231Parameters&) const = default;
};

struct AudioCapability {
  enum class Tag : unsigned {
    nonStandard, g711Alaw64k, g711Alaw56k, g711Ulaw64k, g711Ulaw56k, g722_64k, g722_56k, g722_48k,
    g7231, g728, g729, g729AnnexA, is11172AudioCapability, is13818AudioCapability,
    g729wAnnexB, g729AnnexAwAnnexB, g7231AnnexCCapability, gsmFullRate, gsmHalfRate,
    gsmEnhancedFullRate, genericAudioCapability, g729Extensions, vbd, audioTelephonyEvent, audioTone
  };
  Tag tag = Tag::g711Ulaw64k;
  // The INTEGER(1..256) of G.711, G.722, G.728 and G.729 variants: frames,
  // or milliseconds for G.711 and G.722, per packet.
  uint16_t frames = 20;
  G7231Parameters g7231;
  GSMAudioCapability gsm;  // gsmFullRate, gsmHalfRate, gsmEnhancedFullRate
  NonStandardParameter nonStandard;
  PER::RawBits raw;               // is11172AudioCapability, is13818AudioCapability
  std::vector<uint8_t> contents;  // other extension alternatives

  AudioCapability() = default;
  AudioCapability(Tag t, uint16_t frames) : tag(t), frames(frames) {}
  // True for the alternatives that carry `frames`.
  bool HasFrames() const;
  bool operator==(const AudioCapability&) const = default;
};

struct UserInputCapability {
  enum class Tag : unsigned {
    nonStandard, basicString, iA5String, generalString, dtmf, hookflash,
    extendedAlphanumeric, encryptedBasicString, encryptedIA5String, encryptedGeneralString,
    secureDTMF, genericUserInputCapability
  };
  Tag tag = Tag::basicString;
  std::vector<NonStandardParameter> nonStandard;  // SIZE(1..16)
  std::vector<uint8_t> contents;
  UserInputCapability() = default;
  UserInputCapability(Tag t) : tag(t) {}
  bool operator==(const UserInputCapability&) const = default;
};

struct AudioTelephonyEventCapability {
  uint8_t dynamicRTPPayloadType = 101;   // 96..127
  std::string audioTelephoneEvent = "0-16";  // RFC 4733 event list
  bool operator==(const AudioTelephonyEventCapability&) const = default;
};

// Video capabilities, read so that a video caller's capability set and
// proposals can be understood and refused, and written by test callers
// that offer video. Extension additions of H.261 and H.263 are read over.
struct H261VideoCapability {
  std::optional<uint8_t> qcifMPI, cifMPI;  // 1..4
  bool temporalSpatialTradeOffCapability = false;
  uint16_t maxBitRate = 1;  // 1..19200, units of 100 bit/s
  bool stillImageTransmission = false;
  bool operator==(const H261VideoCapability&) const = default;
};

struct H263VideoCapability {
  std::optional<uint8_t> sqcifMPI, qcifMPI, cifMPI, cif4MPI, cif16MPI;  // 1..32
  uint32_t maxBitRate = 1;  // 1..192400, units of 100 bit/s
  bool unrestrictedVector = false, arithmeticCoding = false, advancedPrediction = false, pbFrames = false;
  bool temporalSpatialTradeOffCapability = false;
  std::optional<uint32_t> hrd_B;     // 0..524287
  std::optional<uint16_t> bppMaxKb;  // 0..65535
  bool operator==(const H263VideoCapability&) const = default;
};

struct VideoCapability {
  enum class Tag : unsigned {
    nonStandard, h261VideoCapability, h262VideoCapability, h263VideoCapability, is11172VideoCapability,
    genericVideoCapability, extendedVideoCapability  // extensions (H.264 and others; H.239)
  };
  Tag tag = Tag::h261VideoCapability;
  NonStandardParameter nonStandard;
  H261VideoCapability h261;
  H263VideoCapability h263;
  PER::RawBits raw;               // h262, is11172
  std::vector<uint8_t> contents;  // open-type contents of an extension alternative
  bool operator==(const VideoCapability&) const = default;
};

// A collapsing parameter of a GenericCapability: a standard parameter
// number and a booleanArray or unsignedMin value (as H.241 gives the
// profile and the level of H.264).
struct GenericParameterValue {
  uint8_t id = 0;  // 0..127
  enum Kind { BooleanArray = 1, UnsignedMin = 2 } kind = UnsignedMin;
  uint16_t value = 0;
};
// The contents of a genericVideoCapability (a GenericCapability) naming a
// standard capability by its object identifier, with a maximum bit rate in
// units of 100 bit/s and collapsing parameters.
std::vector<uint8_t> EncodeGenericCapability(const PER::ObjectIdentifier& id, uint32_t maxBitRate,
                                             const std::vector<GenericParameterValue>& collapsing);
// The object identifier of a GenericCapability's contents, or false.
bool GenericCapabilityId(const std::vector<uint8_t>& contents, PER::ObjectIdentifier& id);

struct Capability {
  enum class Tag : unsigned {
    nonStandard, receiveVideoCapability, transmitVideoCapability, receiveAndTransmitVideoCapability,
    receiveAudioCapability, transmitAudioCapability, receiveAndTransmitAudioCapability,
    receiveDataApplicationCapability, transmitDataApplicationCapability,
    receiveAndTransmitDataApplicationCapability, h233EncryptionTransmitCapability,
    h233EncryptionReceiveCapability,
    conferenceCapability, h235SecurityCapability, maxPendingReplacementFor,
    receiveUserInputCapability, transmitUserInputCapability, receiveAndTransmitUserInputCapability,
    genericControlCapability, receiveMultiplexedStreamCapability, transmitMultiplexedStreamCapability,
    receiveAndTransmitMultiplexedStreamCapability, receiveRTPAudioTelephonyEventCapability,
    receiveRTPAudioToneCapability, depFecCapability, multiplePayloadStreamCapability, fecCapability,
    redundancyEncodingCap, oneOfCapabilities
  };
  Tag tag = Tag::receiveAudioCapability;
  NonStandardParameter nonStandard;
  AudioCapability audio;          // the three audio alternatives
  UserInputCapability userInput;  // the three user input alternatives
  AudioTelephonyEventCapability audioTelephonyEvent;  // receiveRTPAudioTelephonyEventCapability
  VideoCapability video;          // the three video alternatives
  bool h233EncryptionTransmit = false;
  uint8_t h233IVResponseTime = 0;  // h233EncryptionReceiveCapability
  PER::RawBits raw;                // data application capabilities
  std::vector<uint8_t> contents;   // other extension alternatives

  static Capability Audio(Tag direction, const AudioCapability& audio);
  static Capability UserInput(Tag direction, UserInputCapability::Tag kind);
  static Capability TelephonyEvents(uint8_t payloadType, const std::string& events = "0-16");
  bool IsAudio() const;
  bool IsUserInput() const;
  bool operator==(const Capability&) const = default;
};

struct CapabilityTableEntry {
  uint16_t capabilityTableEntryNumber = 1;  // 1..65535
  std::optional<Capability> capability;
  bool operator==(const CapabilityTableEntry&) const = default;
};

using AlternativeCapabilitySet = std::vector<uint16_t>;  // SIZE(1..256)

struct CapabilityDescriptor {
  uint8_t capabilityDescriptorNumber = 0;
  std::optional<std::vector<AlternativeCapabilitySet>> simultaneousCapabilities;  // SIZE(1..256)
  bool operator==(const CapabilityDescriptor&) const = default;
};

struct RTPPayloadType {
  enum class Tag : unsigned { nonStandardIdentifier, rfc_number, oid };
  Tag tag = Tag::rfc_number;
  NonStandardParameter nonStandardIdentifier;
  uint32_t rfc_number = 0;  // INTEGER(1..32768, ...)
  PER::ObjectIdentifier oid;
  std::vector<uint8_t> contents;
  std::optional<uint8_t> payloadType;  // 0..127
  bool operator==(const RTPPayloadType&) const = default;
};

struct MediaDistributionCapability {
  bool centralizedControl = false, distributedControl = false;
  bool centralizedAudio = false, distributedAudio = false;
  bool centralizedVideo = false, distributedVideo = false;
  std::optional<std::vector<PER::RawBits>> centralizedData;  // DataApplicationCapability
  std::optional<std::vector<PER::RawBits>> distributedData;
  bool operator==(const MediaDistributionCapability&) const = default;
};

struct MultipointCapability {
  bool multicastCapability = false;
  bool multiUniCastConference = false;
  std::vector<MediaDistributionCapability> mediaDistributionCapability;
  bool operator==(const MultipointCapability&) const = default;
};

struct H2250Capability {
  uint16_t maximumAudioDelayJitter = 60;  // 0..1023 ms
  MultipointCapability receiveMultipointCapability;
  MultipointCapability transmitMultipointCapability;
  MultipointCapability receiveAndTransmitMultipointCapability;
  bool centralizedConferenceMC = false;    // mcCapability
  bool decentralizedConferenceMC = false;  // mcCapability
  bool rtcpVideoControlCapability = false;
  bool h261aVideoPacketization = false;    // mediaPacketizationCapability
  std::optional<std::vector<RTPPayloadType>> rtpPayloadType;  // mediaPacketizationCapability
  // transportCapability, redundancyEncodingCapability: skipped
  bool logicalChannelSwitchingCapability = false;
  bool t120DynamicPortCapability = false;
  bool operator==(const H2250Capability&) const = default;
};

struct MultiplexCapability {
  enum class Tag : unsigned { nonStandard, h222Capability, h223Capability, v76Capability, h2250Capability, genericMultiplexCapability };
  Tag tag = Tag::h2250Capability;
  NonStandardParameter nonStandard;
  H2250Capability h2250Capability;
  PER::RawBits raw;  // h222Capability, h223Capability, v76Capability
  std::vector<uint8_t> contents;
  bool operator==(const MultiplexCapability&) const = default;
};

struct TerminalCapabilitySet {
  uint8_t sequenceNumber = 0;
  PER::ObjectIdentifier protocolIdentifier;
  std::optional<MultiplexCapability> multiplexCapability;
  std::optional<std::vector<CapabilityTableEntry>> capabilityTable;          // SIZE(1..256)
  std::optional<std::vector<CapabilityDescriptor>> capabilityDescriptors;  // SIZE(1..256)
  // genericInformation: skipped
  bool operator==(const TerminalCapabilitySet&) const = default;
};

struct TerminalCapabilitySetAck {
  uint8_t sequenceNumber = 0;
  bool operator==(const TerminalCapabilitySetAck&) const = default;
};

struct TerminalCapabilitySetReject {
  enum class Cause : unsigned { unspecified, undefinedTableEntryUsed, descriptorCapacityExceeded, tableEntryCapacityExceeded };
  uint8_t sequenceNumber = 0;
  Cause cause = Cause::unspecified;
  // tableEntryCapacityExceeded: highestEntryNumberProcessed, absent = noneProcessed
  std::optional<uint16_t> highestEntryNumberProcessed;
  std::vector<uint8_t> contents;  // a cause of a later version
  bool operator==(const TerminalCapabilitySetReject&) const = default;
};

// ---- Master-slave determination ----

struct MasterSlaveDetermination {
  uint8_t terminalType = 50;              // 0..255
  uint32_t statusDeterminationNumber = 0;  // 0..16777215
  bool operator==(const MasterSlaveDetermination&) const = default;
};

struct MasterSlaveDeterminationAck {
  enum class Decision : unsigned { master, slave };
  Decision decision = Decision::master;
  bool operator==(const MasterSlaveDeterminationAck&) const = default;
};

enum class MasterSlaveRejectCause : unsigned { identicalNumbers };
struct MasterSlaveDeterminationReject {
  PER::Choice<MasterSlaveRejectCause> cause;
  bool operator==(const MasterSlaveDeterminationReject&) const = default;
};

// ---- Logical channels ----

struct MediaPacketization {
  enum class Tag : unsigned { h261aVideoPacketization, rtpPayloadType };
  Tag tag = Tag::rtpPayloadType;
  RTPPayloadType rtpPayloadType;
  std::vector<uint8_t> contents;
  bool operator==(const MediaPacketization&) const = default;
};

struct H2250LogicalChannelParameters {
  std::optional<std::vector<NonStandardParameter>> nonStandard;
  uint8_t sessionID = 1;
  std::optional<uint8_t> associatedSessionID;  // 1..255
  std::optional<TransportAddress> mediaChannel;
  std::optional<bool> mediaGuaranteedDelivery;
  std::optional<TransportAddress> mediaControlChannel;
  std::optional<bool> mediaControlGuaranteedDelivery;
  std::optional<bool> silenceSuppression;
  std::optional<TerminalLabel> destination;
  std::optional<uint8_t> dynamicRTPPayloadType;  // 96..127
  std::optional<MediaPacketization> mediaPacketization;
  // transportCapability, redundancyEncoding: skipped
  std::optional<TerminalLabel> source;
  bool operator==(const H2250LogicalChannelParameters&) const = default;
};

// The multiplexParameters CHOICEs of OpenLogicalChannel (forward, reverse)
// and OpenLogicalChannelAck (reverse); each allows some of these.
struct MultiplexParameters {
  enum class Tag : unsigned {
    h222LogicalChannelParameters, h223LogicalChannelParameters, v76LogicalChannelParameters,
    h2250LogicalChannelParameters, none, unknown
  };
  Tag tag = Tag::h2250LogicalChannelParameters;
  H2250LogicalChannelParameters h2250LogicalChannelParameters;
  PER::RawBits raw;               // H.222, H.223 and V.76 parameters
  unsigned unknownIndex = 0;      // wire index of an unknown alternative
  std::vector<uint8_t> contents;  // its open-type contents
  bool operator==(const MultiplexParameters&) const = default;
};

struct DataType {
  enum class Tag : unsigned {
    nonStandard, nullData, videoData, audioData, data, encryptionData,
    h235Control, h235Media, multiplexedStream, redundancyEncoding, multiplePayloadStream, depFec, fec
  };
  Tag tag = Tag::audioData;
  NonStandardParameter nonStandard;
  AudioCapability audioData;
  VideoCapability videoData;
  PER::RawBits raw;  // data, encryptionData
  std::vector<uint8_t> contents;
  bool operator==(const DataType&) const = default;
};

struct ForwardLogicalChannelParameters {
  std::optional<uint16_t> portNumber;
  DataType dataType;
  MultiplexParameters multiplexParameters;
  std::optional<uint16_t> forwardLogicalChannelDependency;
  std::optional<uint16_t> replacementFor;
  bool operator==(const ForwardLogicalChannelParameters&) const = default;
};

struct ReverseLogicalChannelParameters {
  DataType dataType;
  std::optional<MultiplexParameters> multiplexParameters;
  std::optional<uint16_t> reverseLogicalChannelDependency;
  std::optional<uint16_t> replacementFor;
  bool operator==(const ReverseLogicalChannelParameters&) const = default;
};

struct OpenLogicalChannel {
  uint16_t forwardLogicalChannelNumber = 1;  // 1..65535
  ForwardLogicalChannelParameters forwardLogicalChannelParameters;
  std::optional<ReverseLogicalChannelParameters> reverseLogicalChannelParameters;
  // separateStack, encryptionSync, genericInformation: skipped
  bool operator==(const OpenLogicalChannel&) const = default;
};

struct H2250LogicalChannelAckParameters {
  std::optional<std::vector<NonStandardParameter>> nonStandard;
  std::optional<uint8_t> sessionID;  // 1..255
  std::optional<TransportAddress> mediaChannel;
  std::optional<TransportAddress> mediaControlChannel;
  std::optional<uint8_t> dynamicRTPPayloadType;  // 96..127
  bool flowControlToZero = false;
  std::optional<uint16_t> portNumber;
  bool operator==(const H2250LogicalChannelAckParameters&) const = default;
};

// reverseLogicalChannelParameters of OpenLogicalChannelAck
struct OpenLogicalChannelAckReverseParameters {
  uint16_t reverseLogicalChannelNumber = 1;
  std::optional<uint16_t> portNumber;
  std::optional<MultiplexParameters> multiplexParameters;  // h222 or h2250
  std::optional<uint16_t> replacementFor;
  bool operator==(const OpenLogicalChannelAckReverseParameters&) const = default;
};

struct OpenLogicalChannelAck {
  using ReverseParameters = OpenLogicalChannelAckReverseParameters;
  uint16_t forwardLogicalChannelNumber = 1;
  std::optional<ReverseParameters> reverseLogicalChannelParameters;
  // separateStack: skipped
  // forwardMultiplexAckParameters: CHOICE with h2250LogicalChannelAckParameters only
  std::optional<H2250LogicalChannelAckParameters> forwardMultiplexAckParameters;
  // encryptionSync, genericInformation: skipped
  bool operator==(const OpenLogicalChannelAck&) const = default;
};

enum class OpenLogicalChannelRejectCause : unsigned {
  unspecified, unsuitableReverseParameters, dataTypeNotSupported, dataTypeNotAvailable,
  unknownDataType, dataTypeALCombinationNotSupported,
  multicastChannelNotAllowed, insufficientBandwidth, separateStackEstablishmentFailed,
  invalidSessionID, masterSlaveConflict, waitForCommunicationMode, invalidDependentChannel,
  replacementForRejected, securityDenied, qoSControlNotSupported
};

struct OpenLogicalChannelReject {
  uint16_t forwardLogicalChannelNumber = 1;
  PER::Choice<OpenLogicalChannelRejectCause> cause;
  bool operator==(const OpenLogicalChannelReject&) const = default;
};

struct OpenLogicalChannelConfirm {
  uint16_t forwardLogicalChannelNumber = 1;
  bool operator==(const OpenLogicalChannelConfirm&) const = default;
};

enum class CloseSource : unsigned { user, lcse };  // not extensible
enum class CloseReason : unsigned { unknown, reopen, reservationFailure, networkErrorCode };

struct CloseLogicalChannel {
  uint16_t forwardLogicalChannelNumber = 1;
  CloseSource source = CloseSource::user;
  PER::Choice<CloseReason> reason;  // networkErrorCode in `networkErrorCode`
  uint8_t networkErrorCode = 0;
  bool operator==(const CloseLogicalChannel&) const = default;
};

struct CloseLogicalChannelAck {
  uint16_t forwardLogicalChannelNumber = 1;
  bool operator==(const CloseLogicalChannelAck&) const = default;
};

enum class RequestCloseReason : unsigned { unknown, normal, reopen, reservationFailure, networkErrorCode };

struct RequestChannelClose {
  uint16_t forwardLogicalChannelNumber = 1;
  // qosCapability: skipped
  PER::Choice<RequestCloseReason> reason;
  uint8_t networkErrorCode = 0;
  bool operator==(const RequestChannelClose&) const = default;
};

struct RequestChannelCloseAck {
  uint16_t forwardLogicalChannelNumber = 1;
  bool operator==(const RequestChannelCloseAck&) const = default;
};

enum class RequestChannelCloseRejectCause : unsigned { unspecified };
struct RequestChannelCloseReject {
  uint16_t forwardLogicalChannelNumber = 1;
  PER::Choice<RequestChannelCloseRejectCause> cause;
  bool operator==(const RequestChannelCloseReject&) const = default;
};

struct RequestChannelCloseRelease {
  uint16_t forwardLogicalChannelNumber = 1;
  bool operator==(const RequestChannelCloseRelease&) const = default;
};

// ---- Request mode (answered with a reject: only the number is kept) ----

struct RequestMode {
  uint8_t sequenceNumber = 0;
  bool extended = false;  // the extension bit as it came
  PER::RawBits requestedModes;  // and any extension additions after them
  bool operator==(const RequestMode&) const = default;
};

enum class RequestModeAckResponse : unsigned { willTransmitMostPreferredMode, willTransmitLessPreferredMode };
struct RequestModeAck {
  uint8_t sequenceNumber = 0;
  PER::Choice<RequestModeAckResponse> response;
  bool operator==(const RequestModeAck&) const = default;
};

enum class RequestModeRejectCause : unsigned { modeUnavailable, multipointConstraint, requestDenied };
struct RequestModeReject {
  uint8_t sequenceNumber = 0;
  PER::Choice<RequestModeRejectCause> cause;
  bool operator==(const RequestModeReject&) const = default;
};

// ---- Round trip delay and maintenance loops ----

struct RoundTripDelayRequest {
  uint8_t sequenceNumber = 0;
  bool operator==(const RoundTripDelayRequest&) const = default;
};

struct RoundTripDelayResponse {
  uint8_t sequenceNumber = 0;
  bool operator==(const RoundTripDelayResponse&) const = default;
};

struct MaintenanceLoopType {
  enum class Tag : unsigned { systemLoop, mediaLoop, logicalChannelLoop };
  Tag tag = Tag::systemLoop;
  uint16_t logicalChannelNumber = 1;  // mediaLoop, logicalChannelLoop
  std::vector<uint8_t> contents;
  bool operator==(const MaintenanceLoopType&) const = default;
};

// MaintenanceLoopRequest and MaintenanceLoopAck
struct MaintenanceLoop {
  MaintenanceLoopType type;
  bool operator==(const MaintenanceLoop&) const = default;
};

enum class MaintenanceLoopRejectCause : unsigned { canNotPerformLoop };
struct MaintenanceLoopReject {
  MaintenanceLoopType type;
  PER::Choice<MaintenanceLoopRejectCause> cause;
  bool operator==(const MaintenanceLoopReject&) const = default;
};

// ---- Commands ----

struct SendTerminalCapabilitySet {
  enum class Tag : unsigned { specificRequest, genericRequest };
  Tag tag = Tag::genericRequest;
  bool multiplexCapability = false;
  std::optional<std::vector<uint16_t>> capabilityTableEntryNumbers;  // SIZE(1..65535)
  std::optional<std::vector<uint8_t>> capabilityDescriptorNumbers;   // SIZE(1..256)
  std::vector<uint8_t> contents;
  bool operator==(const SendTerminalCapabilitySet&) const = default;
};

struct FlowControlCommand {
  enum class Scope : unsigned { logicalChannelNumber, resourceID, wholeMultiplex };
  Scope scope = Scope::wholeMultiplex;
  uint16_t scopeValue = 0;  // logical channel number or resource ID
  std::optional<uint32_t> maximumBitRate;  // 0..16777215, absent = noRestriction
  bool operator==(const FlowControlCommand&) const = default;
};

enum class GstnOptions : unsigned { telephonyMode, v8bis, v34DSVD, v34DuplexFAX, v34H324 };
enum class IsdnOptions : unsigned { telephonyMode, v140, terminalOnHold };

struct EndSessionCommand {
  enum class Tag : unsigned { nonStandard, disconnect, gstnOptions, isdnOptions, genericInformation };
  Tag tag = Tag::disconnect;
  NonStandardParameter nonStandard;
  PER::Choice<GstnOptions> gstnOptions;
  PER::Choice<IsdnOptions> isdnOptions;
  std::vector<uint8_t> contents;  // genericInformation and later ones
  bool operator==(const EndSessionCommand&) const = default;
};

// ---- Indications ----

// The extension alternatives of UserInputIndication.
struct UserInputSignalRtp {
  std::optional<uint32_t> timestamp;
  std::optional<uint32_t> expirationTime;
  uint16_t logicalChannelNumber = 1;
  bool operator==(const UserInputSignalRtp&) const = default;
};

struct UserInputSignal {
  std::string signalType;            // one of "0123456789#*ABCD!"
  std::optional<uint16_t> duration;  // 1..65535 ms
  std::optional<UserInputSignalRtp> rtp;
  bool rtpPayloadIndication = false;  // NULL OPTIONAL
  // paramS, encryptedSignalType, algorithmOID: skipped
  bool operator==(const UserInputSignal&) const = default;
};

struct UserInputSignalUpdate {
  uint16_t duration = 1;
  std::optional<uint16_t> rtpLogicalChannelNumber;
  bool operator==(const UserInputSignalUpdate&) const = default;
};

struct UserInputExtendedAlphanumeric {
  std::string alphanumeric;
  bool rtpPayloadIndication = false;
  // encryptedAlphanumeric: skipped
  bool operator==(const UserInputExtendedAlphanumeric&) const = default;
};

struct UserInputIndication {
  enum class Tag : unsigned {
    nonStandard, alphanumeric, userInputSupportIndication, signal, signalUpdate,
    extendedAlphanumeric, encryptedAlphanumeric, genericInformation
  };
  using SignalRtp = UserInputSignalRtp;
  using Signal = UserInputSignal;
  using SignalUpdate = UserInputSignalUpdate;
  using ExtendedAlphanumeric = UserInputExtendedAlphanumeric;
  Tag tag = Tag::alphanumeric;
  NonStandardParameter nonStandard;
  std::string alphanumeric;  // GeneralString
  Signal signal;
  SignalUpdate signalUpdate;
  ExtendedAlphanumeric extendedAlphanumeric;
  std::vector<uint8_t> contents;  // userInputSupportIndication, encrypted, generic, later
  bool operator==(const UserInputIndication&) const = default;
};

enum class FunctionNotSupportedCause : unsigned { syntaxError, semanticError, unknownFunction };
struct FunctionNotSupported {
  PER::Choice<FunctionNotSupportedCause> cause;
  std::optional<std::vector<uint8_t>> returnedFunction;
  bool operator==(const FunctionNotSupported&) const = default;
};

struct VendorIdentification {
  NonStandardIdentifier vendor;
  std::optional<std::vector<uint8_t>> productNumber;  // SIZE(1..256)
  std::optional<std::vector<uint8_t>> versionNumber;  // SIZE(1..256)
  bool operator==(const VendorIdentification&) const = default;
};

// ---- Messages ----

struct RequestMessage {
  enum class Tag : unsigned {
    nonStandard, masterSlaveDetermination, terminalCapabilitySet, openLogicalChannel,
    closeLogicalChannel, requestChannelClose, multiplexEntrySend, requestMultiplexEntry,
    requestMode, roundTripDelayRequest, maintenanceLoopRequest,
    communicationModeRequest, conferenceRequest, multilinkRequest, logicalChannelRateRequest,
    genericRequest
  };
  Tag tag = Tag::nonStandard;
  NonStandardMessage nonStandard;
  MasterSlaveDetermination masterSlaveDetermination;
  TerminalCapabilitySet terminalCapabilitySet;
  OpenLogicalChannel openLogicalChannel;
  CloseLogicalChannel closeLogicalChannel;
  RequestChannelClose requestChannelClose;
  RequestMode requestMode;
  RoundTripDelayRequest roundTripDelayRequest;
  MaintenanceLoop maintenanceLoopRequest;
  PER::RawBits raw;               // multiplexEntrySend, requestMultiplexEntry
  std::vector<uint8_t> contents;  // extension alternatives
  bool Understood() const;
  bool operator==(const RequestMessage&) const = default;
};

struct ResponseMessage {
  enum class Tag : unsigned {
    nonStandard, masterSlaveDeterminationAck, masterSlaveDeterminationReject,
    terminalCapabilitySetAck, terminalCapabilitySetReject, openLogicalChannelAck,
    openLogicalChannelReject, closeLogicalChannelAck, requestChannelCloseAck,
    requestChannelCloseReject, multiplexEntrySendAck, multiplexEntrySendReject,
    requestMultiplexEntryAck, requestMultiplexEntryReject, requestModeAck, requestModeReject,
    roundTripDelayResponse, maintenanceLoopAck, maintenanceLoopReject,
    communicationModeResponse, conferenceResponse, multilinkResponse,
    logicalChannelRateAcknowledge, logicalChannelRateReject, genericResponse
  };
  Tag tag = Tag::nonStandard;
  NonStandardMessage nonStandard;
  MasterSlaveDeterminationAck masterSlaveDeterminationAck;
  MasterSlaveDeterminationReject masterSlaveDeterminationReject;
  TerminalCapabilitySetAck terminalCapabilitySetAck;
  TerminalCapabilitySetReject terminalCapabilitySetReject;
  OpenLogicalChannelAck openLogicalChannelAck;
  OpenLogicalChannelReject openLogicalChannelReject;
  CloseLogicalChannelAck closeLogicalChannelAck;
  RequestChannelCloseAck requestChannelCloseAck;
  RequestChannelCloseReject requestChannelCloseReject;
  RequestModeAck requestModeAck;
  RequestModeReject requestModeReject;
  RoundTripDelayResponse roundTripDelayResponse;
  MaintenanceLoop maintenanceLoopAck;
  MaintenanceLoopReject maintenanceLoopReject;
  PER::RawBits raw;               // the multiplex entry responses
  std::vector<uint8_t> contents;  // extension alternatives
  bool Understood() const;
  bool operator==(const ResponseMessage&) const = default;
};

struct CommandMessage {
  enum class Tag : unsigned {
    nonStandard, maintenanceLoopOffCommand, sendTerminalCapabilitySet, encryptionCommand,
    flowControlCommand, endSessionCommand, miscellaneousCommand,
    communicationModeCommand, conferenceCommand, h223MultiplexReconfiguration, newATMVCCommand,
    mobileMultilinkReconfigurationCommand, genericCommand
  };
  Tag tag = Tag::endSessionCommand;
  NonStandardMessage nonStandard;
  SendTerminalCapabilitySet sendTerminalCapabilitySet;
  FlowControlCommand flowControlCommand;
  EndSessionCommand endSessionCommand;
  PER::RawBits raw;               // encryptionCommand, miscellaneousCommand
  std::vector<uint8_t> contents;  // extension alternatives
  bool Understood() const;
  bool operator==(const CommandMessage&) const = default;
};

struct FunctionNotUnderstood {
  enum class Tag : unsigned { request, response, command };  // not extensible
  Tag tag = Tag::request;
  RequestMessage request;
  ResponseMessage response;
  CommandMessage command;
  bool operator==(const FunctionNotUnderstood&) const = default;
};

struct IndicationMessage {
  enum class Tag : unsigned {
    nonStandard, functionNotUnderstood, masterSlaveDeterminationRelease,
    terminalCapabilitySetRelease, openLogicalChannelConfirm, requestChannelCloseRelease,
    multiplexEntrySendRelease, requestMultiplexEntryRelease, requestModeRelease,
    miscellaneousIndication, jitterIndication, h223SkewIndication, newATMVCIndication, userInput,
    h2250MaximumSkewIndication, mcLocationIndication, conferenceIndication, vendorIdentification,
    functionNotSupported, multilinkIndication, logicalChannelRateRelease, flowControlIndication,
    mobileMultilinkReconfigurationIndication, genericIndication
  };
  Tag tag = Tag::userInput;
  NonStandardMessage nonStandard;
  FunctionNotUnderstood functionNotUnderstood;
  OpenLogicalChannelConfirm openLogicalChannelConfirm;
  RequestChannelCloseRelease requestChannelCloseRelease;
  UserInputIndication userInput;
  VendorIdentification vendorIdentification;
  FunctionNotSupported functionNotSupported;
  PER::RawBits raw;               // the H.223 and miscellaneous indications
  std::vector<uint8_t> contents;  // other extension alternatives
  bool Understood() const;
  bool operator==(const IndicationMessage&) const = default;
};

struct MultimediaSystemControlMessage {
  enum class Tag : unsigned { request, response, command, indication };
  Tag tag = Tag::indication;
  RequestMessage request;
  ResponseMessage response;
  CommandMessage command;
  IndicationMessage indication;
  std::vector<uint8_t> contents;  // a message kind of a later version

  static MultimediaSystemControlMessage Request(RequestMessage::Tag t);
  static MultimediaSystemControlMessage Response(ResponseMessage::Tag t);
  static MultimediaSystemControlMessage Command(CommandMessage::Tag t);
  static MultimediaSystemControlMessage Indication(IndicationMessage::Tag t);
  // False for message kinds and alternatives we only carry (see above).
  bool Understood() const;
  // "request terminalCapabilitySet" and the like, for traces.
  std::string Name() const;
  bool operator==(const MultimediaSystemControlMessage&) const = default;
};

// A functionNotUnderstood indication that returns `what` (a request,
// response or command). False for an indication.
bool MakeFunctionNotUnderstood(const MultimediaSystemControlMessage& what, MultimediaSystemControlMessage& reply);

// Encodes one message as a complete encoding. False when a value is outside
// its constraint or kept bits cannot be placed (nothing is written then).
bool Encode(const MultimediaSystemControlMessage& msg, std::vector<uint8_t>& out);
// Decodes the first message of `data`; `used` gets the octets it took
// (several messages may follow each other in one TPKT). False when malformed.
bool Decode(const uint8_t* data, size_t size, MultimediaSystemControlMessage& msg, size_t* used = nullptr);

// An OpenLogicalChannel alone, as in the fastStart elements of H.225.0.
bool Encode(const OpenLogicalChannel& olc, std::vector<uint8_t>& out);
bool Decode(const uint8_t* data, size_t size, OpenLogicalChannel& olc);

}  // namespace H245
