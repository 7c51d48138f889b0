// H.225.0 RAS messages (RasMessage of module H323-MESSAGES): registration,
// admission and status between an endpoint and its gatekeeper, one message
// per UDP datagram.
//
// Usage:
//   H225::RasMessage msg;
//   if (!H225::Decode(datagram, size, msg)) -> malformed, dropped
//   if (msg.tag == H225::RasMessage::Tag::registrationConfirm) use msg.registrationConfirm ...
//
//   H225::RasMessage out(H225::RasMessage::Tag::gatekeeperRequest);
//   out.gatekeeperRequest.requestSeqNum = 1; ...
//   std::vector<uint8_t> bytes; H225::Encode(out, bytes);
//
// The conventions are those of h225.h: components named and ordered as in
// the ASN.1, OPTIONAL ones std::optional, mandatory extension additions plain
// members that we always send, additions we have no use for (tokens,
// cryptoTokens, integrityCheckValue, featureSet, genericData, capacity,
// serviceControl, ...) skipped when decoding and never sent. Root components
// we do not use are still decoded (they must be, to reach what follows);
// H.235 tokens in the root of a message (RequestInProgress, InfoRequestAck,
// InfoRequestNak, ResourcesAvailable*, ServiceControl*) make it undecodable
// here, which a peer only sends with security we do not offer.
//
// Messages whose contents an endpoint has no use for (LRQ, LCF, LRJ,
// NonStandardMessage and the later additions but RIP) decode to their tag
// and requestSeqNum only, enough to answer them with UnknownMessageResponse.
#pragma once

#include "h225.h"

namespace H225 {

using GatekeeperIdentifier = std::u16string;  // SIZE(1..128)
using EndpointIdentifier = std::u16string;    // SIZE(1..128)
using TransportAddresses = std::vector<TransportAddress>;

// The well-known RAS ports: discovery (multicast 224.0.1.41) and unicast.
inline constexpr uint16_t RasDiscoveryPort = 1718;
inline constexpr uint16_t RasPort = 1719;

enum class CallModel : unsigned { direct, gatekeeperRouted };

struct AlternateGK {
  TransportAddress rasAddress;
  std::optional<GatekeeperIdentifier> gatekeeperIdentifier;
  bool needToRegister = false;
  uint8_t priority = 0;  // 0..127, 0 first
  bool operator==(const AlternateGK&) const = default;
};

struct AltGKInfo {
  std::vector<AlternateGK> alternateGatekeeper;
  bool altGKisPermanent = false;
  bool operator==(const AltGKInfo&) const = default;
};

// A reject reason: CHOICE of NULLs but for the alternatives with values,
// whose open-type or root contents are kept in `contents` (duplicateAlias of
// RRJ is decoded into `aliases`).
template <class E>
struct Reason {
  E tag{};
  AliasAddresses aliases;
  std::vector<uint8_t> contents;
  Reason() = default;
  Reason(E e) : tag(e) {}
  bool operator==(E e) const { return tag == e; }
  bool operator==(const Reason&) const = default;
};

enum class GatekeeperRejectReason : unsigned {
  resourceUnavailable, terminalExcluded, invalidRevision, undefinedReason,
  securityDenial, genericDataReason, neededFeatureNotSupported, securityError
};

enum class RegistrationRejectReason : unsigned {
  discoveryRequired, invalidRevision, invalidCallSignalAddress, invalidRASAddress, duplicateAlias,
  invalidTerminalType, undefinedReason, transportNotSupported,
  transportQOSNotSupported, resourceUnavailable, invalidAlias, securityDenial, fullRegistrationRequired,
  additiveRegistrationNotSupported, invalidTerminalAliases, genericDataReason, neededFeatureNotSupported,
  securityError, registerWithAssignedGK
};

enum class UnregRequestReason : unsigned {
  reregistrationRequired, ttlExpired, securityDenial, undefinedReason, maintenance, securityError,
  registerWithAssignedGK
};

enum class UnregRejectReason : unsigned {
  notCurrentlyRegistered, callInProgress, undefinedReason, permissionDenied, securityDenial, securityError
};

enum class AdmissionRejectReason : unsigned {
  calledPartyNotRegistered, invalidPermission, requestDenied, undefinedReason, callerNotRegistered,
  routeCallToGatekeeper, invalidEndpointIdentifier, resourceUnavailable,
  securityDenial, qosControlNotSupported, incompleteAddress, aliasesInconsistent, routeCallToSCN,
  exceedsCallCapacity, collectDestination, collectPIN, genericDataReason, neededFeatureNotSupported,
  securityError, securityDHmismatch, noRouteToDestination, unallocatedNumber, registerWithAssignedGK
};

enum class BandRejectReason : unsigned {
  notBound, invalidConferenceID, invalidPermission, insufficientResources, invalidRevision, undefinedReason,
  securityDenial, securityError
};

enum class DisengageReason : unsigned { forcedDrop, normalDrop, undefinedReason };

enum class DisengageRejectReason : unsigned { notRegistered, requestToDropOther, securityDenial, securityError };

struct GatekeeperRequest {
  uint16_t requestSeqNum = 1;
  PER::ObjectIdentifier protocolIdentifier;
  std::optional<NonStandardParameter> nonStandardData;
  TransportAddress rasAddress;
  EndpointType endpointType;
  std::optional<GatekeeperIdentifier> gatekeeperIdentifier;
  std::optional<QseriesOptions> callServices;
  std::optional<AliasAddresses> endpointAlias;
  // alternateEndpoints, tokens, cryptoTokens, authenticationCapability,
  // algorithmOIDs, integrity, integrityCheckValue: skipped
  bool supportsAltGK = false;  // NULL OPTIONAL
  // featureSet, genericData: skipped
  bool supportsAssignedGK = false;
  // assignedGatekeeper: skipped
  bool operator==(const GatekeeperRequest&) const = default;
};

struct GatekeeperConfirm {
  uint16_t requestSeqNum = 1;
  PER::ObjectIdentifier protocolIdentifier;
  std::optional<NonStandardParameter> nonStandardData;
  std::optional<GatekeeperIdentifier> gatekeeperIdentifier;
  TransportAddress rasAddress;
  std::optional<std::vector<AlternateGK>> alternateGatekeeper;
  // authenticationMode ... rehomingModel: skipped
  bool operator==(const GatekeeperConfirm&) const = default;
};

struct GatekeeperReject {
  uint16_t requestSeqNum = 1;
  PER::ObjectIdentifier protocolIdentifier;
  std::optional<NonStandardParameter> nonStandardData;
  std::optional<GatekeeperIdentifier> gatekeeperIdentifier;
  Reason<GatekeeperRejectReason> rejectReason;
  std::optional<AltGKInfo> altGKInfo;
  // tokens ... genericData: skipped
  bool operator==(const GatekeeperReject&) const = default;
};

struct RegistrationRequest {
  uint16_t requestSeqNum = 1;
  PER::ObjectIdentifier protocolIdentifier;
  std::optional<NonStandardParameter> nonStandardData;
  bool discoveryComplete = false;
  TransportAddresses callSignalAddress;
  TransportAddresses rasAddress;
  EndpointType terminalType;
  std::optional<AliasAddresses> terminalAlias;
  std::optional<GatekeeperIdentifier> gatekeeperIdentifier;
  VendorIdentifier endpointVendor;
  // alternateEndpoints: skipped
  std::optional<uint32_t> timeToLive;  // seconds, 1..
  // tokens, cryptoTokens, integrityCheckValue: skipped
  bool keepAlive = false;
  std::optional<EndpointIdentifier> endpointIdentifier;
  bool willSupplyUUIEs = false;
  bool maintainConnection = false;
  // alternateTransportAddresses, additiveRegistration, terminalAliasPattern: skipped
  bool supportsAltGK = false;  // NULL OPTIONAL
  // usageReportingCapability: skipped
  std::optional<bool> multipleCalls;
  // supportedH248Packages ... genericData: skipped
  bool restart = false;  // NULL OPTIONAL
  // supportsACFSequences: skipped
  bool supportsAssignedGK = false;
  // assignedGatekeeper, transportQOS, language: skipped
  bool operator==(const RegistrationRequest&) const = default;
};

struct RegistrationConfirm {
  uint16_t requestSeqNum = 1;
  PER::ObjectIdentifier protocolIdentifier;
  std::optional<NonStandardParameter> nonStandardData;
  TransportAddresses callSignalAddress;
  std::optional<AliasAddresses> terminalAlias;
  std::optional<GatekeeperIdentifier> gatekeeperIdentifier;
  EndpointIdentifier endpointIdentifier;
  std::optional<std::vector<AlternateGK>> alternateGatekeeper;
  std::optional<uint32_t> timeToLive;
  // tokens, cryptoTokens, integrityCheckValue: skipped
  bool willRespondToIRR = false;
  // preGrantedARQ: skipped
  bool maintainConnection = false;
  // serviceControl ... transportQOS: skipped
  bool operator==(const RegistrationConfirm&) const = default;
};

struct RegistrationReject {
  uint16_t requestSeqNum = 1;
  PER::ObjectIdentifier protocolIdentifier;
  std::optional<NonStandardParameter> nonStandardData;
  Reason<RegistrationRejectReason> rejectReason;
  std::optional<GatekeeperIdentifier> gatekeeperIdentifier;
  std::optional<AltGKInfo> altGKInfo;
  // tokens ... assignedGatekeeper: skipped
  bool operator==(const RegistrationReject&) const = default;
};

struct UnregistrationRequest {
  uint16_t requestSeqNum = 1;
  TransportAddresses callSignalAddress;
  std::optional<AliasAddresses> endpointAlias;
  std::optional<NonStandardParameter> nonStandardData;
  std::optional<EndpointIdentifier> endpointIdentifier;
  // alternateEndpoints: skipped
  std::optional<GatekeeperIdentifier> gatekeeperIdentifier;
  // tokens, cryptoTokens, integrityCheckValue: skipped
  std::optional<Reason<UnregRequestReason>> reason;
  // endpointAliasPattern, supportedPrefixes: skipped
  std::optional<std::vector<AlternateGK>> alternateGatekeeper;
  // genericData, assignedGatekeeper: skipped
  bool operator==(const UnregistrationRequest&) const = default;
};

struct UnregistrationConfirm {
  uint16_t requestSeqNum = 1;
  std::optional<NonStandardParameter> nonStandardData;
  bool operator==(const UnregistrationConfirm&) const = default;
};

struct UnregistrationReject {
  uint16_t requestSeqNum = 1;
  Reason<UnregRejectReason> rejectReason;
  std::optional<NonStandardParameter> nonStandardData;
  bool operator==(const UnregistrationReject&) const = default;
};

struct AdmissionRequest {
  uint16_t requestSeqNum = 1;
  PER::Choice<CallType> callType;
  std::optional<PER::Choice<CallModel>> callModel;
  EndpointIdentifier endpointIdentifier;
  std::optional<AliasAddresses> destinationInfo;
  std::optional<TransportAddress> destCallSignalAddress;
  std::optional<AliasAddresses> destExtraCallInfo;
  AliasAddresses srcInfo;
  std::optional<TransportAddress> srcCallSignalAddress;
  uint32_t bandWidth = 0;  // 100 bit/s, both directions
  uint16_t callReferenceValue = 0;
  std::optional<NonStandardParameter> nonStandardData;
  std::optional<QseriesOptions> callServices;
  ConferenceIdentifier conferenceID{};
  bool activeMC = false;
  bool answerCall = false;
  bool canMapAlias = false;
  CallIdentifier callIdentifier;
  // srcAlternatives, destAlternatives: skipped
  std::optional<GatekeeperIdentifier> gatekeeperIdentifier;
  // tokens, cryptoTokens, integrityCheckValue, transportQOS: skipped
  bool willSupplyUUIEs = false;
  // callLinkage ... genericData: skipped
  bool canMapSrcAlias = false;
  bool operator==(const AdmissionRequest&) const = default;
};

struct UUIEsRequested {
  bool setup = false, callProceeding = false, connect = false, alerting = false, information = false;
  bool releaseComplete = false, facility = false, progress = false, empty = false;
  bool status = false, statusInquiry = false, setupAcknowledge = false, notify = false;
  bool operator==(const UUIEsRequested&) const = default;
};

struct AdmissionConfirm {
  uint16_t requestSeqNum = 1;
  uint32_t bandWidth = 0;
  PER::Choice<CallModel> callModel;
  TransportAddress destCallSignalAddress;
  std::optional<uint16_t> irrFrequency;  // seconds, 1..65535
  std::optional<NonStandardParameter> nonStandardData;
  std::optional<AliasAddresses> destinationInfo;
  // destExtraCallInfo ... transportQOS: skipped
  bool willRespondToIRR = false;
  UUIEsRequested uuiesRequested;
  // language ... assignedGatekeeper: skipped
  bool operator==(const AdmissionConfirm&) const = default;
};

struct AdmissionReject {
  uint16_t requestSeqNum = 1;
  Reason<AdmissionRejectReason> rejectReason;
  std::optional<NonStandardParameter> nonStandardData;
  // altGKInfo ... assignedGatekeeper: skipped
  bool operator==(const AdmissionReject&) const = default;
};

struct BandwidthRequest {
  uint16_t requestSeqNum = 1;
  EndpointIdentifier endpointIdentifier;
  ConferenceIdentifier conferenceID{};
  uint16_t callReferenceValue = 0;
  std::optional<PER::Choice<CallType>> callType;
  uint32_t bandWidth = 0;
  std::optional<NonStandardParameter> nonStandardData;
  CallIdentifier callIdentifier;
  std::optional<GatekeeperIdentifier> gatekeeperIdentifier;
  // tokens, cryptoTokens, integrityCheckValue: skipped
  bool answeredCall = false;
  // callLinkage ... transportQOS: skipped
  bool operator==(const BandwidthRequest&) const = default;
};

struct BandwidthConfirm {
  uint16_t requestSeqNum = 1;
  uint32_t bandWidth = 0;
  std::optional<NonStandardParameter> nonStandardData;
  bool operator==(const BandwidthConfirm&) const = default;
};

struct BandwidthReject {
  uint16_t requestSeqNum = 1;
  Reason<BandRejectReason> rejectReason;
  uint32_t allowedBandWidth = 0;
  std::optional<NonStandardParameter> nonStandardData;
  bool operator==(const BandwidthReject&) const = default;
};

struct DisengageRequest {
  uint16_t requestSeqNum = 1;
  EndpointIdentifier endpointIdentifier;
  ConferenceIdentifier conferenceID{};
  uint16_t callReferenceValue = 0;
  PER::Choice<DisengageReason> disengageReason;
  std::optional<NonStandardParameter> nonStandardData;
  CallIdentifier callIdentifier;
  std::optional<GatekeeperIdentifier> gatekeeperIdentifier;
  // tokens, cryptoTokens, integrityCheckValue: skipped
  bool answeredCall = false;
  // callLinkage, capacity, circuitInfo, usageInformation: skipped
  // terminationCause, as releaseCompleteCauseIE (the Q.931 Cause contents,
  // 2..32 octets); its other alternatives are not kept.
  std::optional<std::vector<uint8_t>> terminationCauseIE;
  // serviceControl, genericData: skipped
  bool operator==(const DisengageRequest&) const = default;
};

struct DisengageConfirm {
  uint16_t requestSeqNum = 1;
  std::optional<NonStandardParameter> nonStandardData;
  bool operator==(const DisengageConfirm&) const = default;
};

struct DisengageReject {
  uint16_t requestSeqNum = 1;
  Reason<DisengageRejectReason> rejectReason;
  std::optional<NonStandardParameter> nonStandardData;
  bool operator==(const DisengageReject&) const = default;
};

struct InfoRequest {
  uint16_t requestSeqNum = 1;
  uint16_t callReferenceValue = 0;  // 0: every call
  std::optional<NonStandardParameter> nonStandardData;
  std::optional<TransportAddress> replyAddress;
  CallIdentifier callIdentifier;
  // tokens, cryptoTokens, integrityCheckValue: skipped
  std::optional<UUIEsRequested> uuiesRequested;
  // callLinkage, usageInfoRequested, segmentedResponseSupported,
  // nextSegmentRequested, capacityInfoRequested, genericData,
  // assignedGatekeeper: skipped
  bool operator==(const InfoRequest&) const = default;
};

struct TransportChannelInfo {
  std::optional<TransportAddress> sendAddress;
  std::optional<TransportAddress> recvAddress;
  bool operator==(const TransportChannelInfo&) const = default;
};

struct RTPSession {
  TransportChannelInfo rtpAddress;
  TransportChannelInfo rtcpAddress;
  std::string cname;  // PrintableString
  uint32_t ssrc = 1;  // 1..
  uint8_t sessionId = 1;
  std::vector<uint8_t> associatedSessionIds;
  // multicast, bandwidth: skipped
  bool operator==(const RTPSession&) const = default;
};

struct PerCallInfo {
  std::optional<NonStandardParameter> nonStandardData;
  uint16_t callReferenceValue = 0;
  ConferenceIdentifier conferenceID{};
  std::optional<bool> originator;
  std::optional<std::vector<RTPSession>> audio;
  std::optional<std::vector<RTPSession>> video;
  std::optional<std::vector<TransportChannelInfo>> data;
  TransportChannelInfo h245;
  TransportChannelInfo callSignalling;
  PER::Choice<CallType> callType;
  uint32_t bandWidth = 0;
  PER::Choice<CallModel> callModel;
  CallIdentifier callIdentifier;
  // tokens, cryptoTokens: skipped
  std::vector<ConferenceIdentifier> substituteConfIDs;
  // pdu, callLinkage, usageInformation, circuitInfo: skipped
  bool operator==(const PerCallInfo&) const = default;
};

enum class InfoRequestResponseStatus : unsigned { complete, incomplete, segment, invalidCall };

struct InfoRequestResponse {
  std::optional<NonStandardParameter> nonStandardData;
  uint16_t requestSeqNum = 1;
  EndpointType endpointType;
  EndpointIdentifier endpointIdentifier;
  TransportAddress rasAddress;
  TransportAddresses callSignalAddress;
  std::optional<AliasAddresses> endpointAlias;
  std::optional<std::vector<PerCallInfo>> perCallInfo;
  // tokens, cryptoTokens, integrityCheckValue: skipped
  bool needResponse = false;
  // capacity: skipped
  std::optional<InfoRequestResponseStatus> irrStatus;
  uint16_t irrSegment = 0;  // irrStatus segment
  bool unsolicited = false;
  // genericData: skipped
  bool operator==(const InfoRequestResponse&) const = default;
};

struct UnknownMessageResponse {
  uint16_t requestSeqNum = 1;
  // tokens, cryptoTokens, integrityCheckValue: skipped
  std::vector<uint8_t> messageNotUnderstood;
  bool operator==(const UnknownMessageResponse&) const = default;
};

struct RequestInProgress {
  uint16_t requestSeqNum = 1;
  std::optional<NonStandardParameter> nonStandardData;
  uint16_t delay = 1;  // milliseconds, 1..65535
  bool operator==(const RequestInProgress&) const = default;
};

struct RasMessage {
  enum class Tag : unsigned {
    gatekeeperRequest, gatekeeperConfirm, gatekeeperReject,
    registrationRequest, registrationConfirm, registrationReject,
    unregistrationRequest, unregistrationConfirm, unregistrationReject,
    admissionRequest, admissionConfirm, admissionReject,
    bandwidthRequest, bandwidthConfirm, bandwidthReject,
    disengageRequest, disengageConfirm, disengageReject,
    locationRequest, locationConfirm, locationReject,
    infoRequest, infoRequestResponse, nonStandardMessage, unknownMessageResponse,
    requestInProgress, resourcesAvailableIndicate, resourcesAvailableConfirm, infoRequestAck, infoRequestNak,
    serviceControlIndication, serviceControlResponse, admissionConfirmSequence
  };
  Tag tag = Tag::unknownMessageResponse;
  GatekeeperRequest gatekeeperRequest;
  GatekeeperConfirm gatekeeperConfirm;
  GatekeeperReject gatekeeperReject;
  RegistrationRequest registrationRequest;
  RegistrationConfirm registrationConfirm;
  RegistrationReject registrationReject;
  UnregistrationRequest unregistrationRequest;
  UnregistrationConfirm unregistrationConfirm;
  UnregistrationReject unregistrationReject;
  AdmissionRequest admissionRequest;
  AdmissionConfirm admissionConfirm;
  AdmissionReject admissionReject;
  BandwidthRequest bandwidthRequest;
  BandwidthConfirm bandwidthConfirm;
  BandwidthReject bandwidthReject;
  DisengageRequest disengageRequest;
  DisengageConfirm disengageConfirm;
  DisengageReject disengageReject;
  InfoRequest infoRequest;
  InfoRequestResponse infoRequestResponse;
  UnknownMessageResponse unknownMessageResponse;
  RequestInProgress requestInProgress;
  // The requestSeqNum of a message only told apart (see above), and the
  // open-type contents of an alternative of a later version.
  uint16_t otherSeqNum = 0;
  std::vector<uint8_t> contents;

  RasMessage() = default;
  explicit RasMessage(Tag t) : tag(t) {}
  // The requestSeqNum of whichever message this is; 0 when it has none.
  uint16_t GetSequenceNumber() const;
  void SetSequenceNumber(uint16_t number);
  // "RRQ" and the like.
  const char* GetTagName() const;
  bool operator==(const RasMessage&) const = default;
};

// Encodes one RAS message. False when a value is outside its constraint or
// the message is one we only tell apart (nothing is written then).
bool Encode(const RasMessage& message, std::vector<uint8_t>& out);
// Decodes one; false when the octets are malformed.
bool Decode(const uint8_t* data, size_t size, RasMessage& message);

}  // namespace H225
