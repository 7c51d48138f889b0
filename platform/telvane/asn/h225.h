// H.225.0 call signalling messages (module H323-MESSAGES), the contents of
// the Q.931 User-user information element.
//
// Usage:
//   H225::H323_UserInformation uuie;
//   if (!H225::Decode(ie.data(), ie.size(), uuie)) -> malformed, answer Release Complete
//   auto& body = uuie.h323_uu_pdu.h323_message_body;
//   if (body.tag == H225::H323_MessageBody::Tag::setup) use body.setup ...
//
//   H225::H323_UserInformation out;
//   out.h323_uu_pdu.h323_message_body.tag = H225::H323_MessageBody::Tag::connect;
//   out.h323_uu_pdu.h323_message_body.connect.protocolIdentifier = H225::ProtocolId();
//   std::vector<uint8_t> bytes; H225::Encode(out, bytes);
//
// Components are named and ordered as in H323-MESSAGES.asn ('-' becomes '_').
// OPTIONAL components are std::optional; CHOICEs are structs with a `tag`
// numbered like the ASN.1 alternatives (root ones first, then extensions) and
// one member per alternative that carries a value. A tag beyond the named
// ones is an alternative of a later version: its open-type contents are kept
// in `contents` and written back unchanged.
//
// Extension additions that are not OPTIONAL in the ASN.1 (callIdentifier,
// multipleCalls, h245Tunnelling, ...) are plain members: we always send them,
// and they keep their defaults when an older peer leaves them out. Additions
// we have no use for (tokens, cryptoTokens, h245SecurityMode, serviceControl,
// capacity, featureSet, circuitInfo, genericData, ...) are skipped when
// decoding and never sent; the comments list them where they are left out.
// Every root component is decoded in full, including H.235 tokens in the
// root of Progress, Status and StatusInquiry (walked and dropped).
#pragma once

#include "per.h"

namespace H225 {

// H.225.0 version we claim in our own messages.
inline constexpr unsigned OurVersion = 4;

// {itu-t(0) recommendation(0) h(8) 2250 version(0) N}
PER::ObjectIdentifier ProtocolId(unsigned version = OurVersion);
// The version of an H.225.0 protocolIdentifier, 0 when it is not one.
unsigned ProtocolVersion(const PER::ObjectIdentifier& id);

using GloballyUniqueID = std::array<uint8_t, 16>;
using ConferenceIdentifier = GloballyUniqueID;
using OctetStrings = std::vector<std::vector<uint8_t>>;

struct H221NonStandard {
  uint8_t t35CountryCode = 0;
  uint8_t t35Extension = 0;
  uint16_t manufacturerCode = 0;
  bool operator==(const H221NonStandard&) const = default;
};

struct NonStandardIdentifier {
  enum class Tag : unsigned { object, h221NonStandard };
  Tag tag = Tag::h221NonStandard;
  PER::ObjectIdentifier object;
  H221NonStandard h221NonStandard;
  std::vector<uint8_t> contents;
  bool operator==(const NonStandardIdentifier&) const = default;
};

struct NonStandardParameter {
  NonStandardIdentifier nonStandardIdentifier;
  std::vector<uint8_t> data;
  bool operator==(const NonStandardParameter&) const = default;
};

struct TransportAddress {
  enum class Tag : unsigned { ipAddress, ipSourceRoute, ipxAddress, ip6Address, netBios, nsap, nonStandardAddress };
  enum class Routing : unsigned { strict, loose };
  Tag tag = Tag::ipAddress;
  std::array<uint8_t, 4> ip{};  // ipAddress, ipSourceRoute
  uint16_t port = 0;            // ipAddress, ipSourceRoute, ip6Address
  std::array<uint8_t, 16> ip6{};
  std::vector<std::array<uint8_t, 4>> route;  // ipSourceRoute
  PER::Choice<Routing> routing;
  std::array<uint8_t, 6> ipxNode{};
  std::array<uint8_t, 4> ipxNetnum{};
  std::array<uint8_t, 2> ipxPort{};
  std::array<uint8_t, 16> netBios{};
  std::vector<uint8_t> nsap;
  NonStandardParameter nonStandardAddress;
  std::vector<uint8_t> contents;

  static TransportAddress IPv4(const std::array<uint8_t, 4>& ip, uint16_t port);
  // The IPv4 address and port of an ipAddress; false for any other kind.
  bool GetIPv4(std::array<uint8_t, 4>& ip, uint16_t& port) const;
  bool operator==(const TransportAddress&) const = default;
};

enum class PublicTypeOfNumber : unsigned {
  unknown, internationalNumber, nationalNumber, networkSpecificNumber, subscriberNumber, abbreviatedNumber
};
enum class PrivateTypeOfNumber : unsigned {
  unknown, level2RegionalNumber, level1RegionalNumber, pISNSpecificNumber, localNumber, abbreviatedNumber
};

struct PartyNumber {
  enum class Tag : unsigned { e164Number, dataPartyNumber, telexPartyNumber, privateNumber, nationalStandardPartyNumber };
  Tag tag = Tag::e164Number;
  PER::Choice<PublicTypeOfNumber> publicTypeOfNumber;    // e164Number
  PER::Choice<PrivateTypeOfNumber> privateTypeOfNumber;  // privateNumber
  std::string digits;  // NumberDigits: "0123456789#*,"
  std::vector<uint8_t> contents;
  bool operator==(const PartyNumber&) const = default;
};

struct AliasAddress {
  enum class Tag : unsigned {
    dialledDigits, h323_ID, url_ID, transportID, email_ID, partyNumber, mobileUIM, isupNumber
  };
  Tag tag = Tag::dialledDigits;
  std::string text;  // dialledDigits ("0123456789#*,"), url_ID, email_ID
  std::u16string h323_ID;
  TransportAddress transportID;
  PartyNumber partyNumber;
  std::vector<uint8_t> contents;  // mobileUIM, isupNumber and later alternatives

  static AliasAddress DialledDigits(const std::string& digits);
  static AliasAddress H323ID(const std::u16string& name);
  bool operator==(const AliasAddress&) const = default;
};
using AliasAddresses = std::vector<AliasAddress>;

struct VendorIdentifier {
  H221NonStandard vendor;
  std::optional<std::vector<uint8_t>> productId;  // SIZE(1..256)
  std::optional<std::vector<uint8_t>> versionId;  // SIZE(1..256)
  std::optional<PER::ObjectIdentifier> enterpriseNumber;
  bool operator==(const VendorIdentifier&) const = default;
};

struct SupportedPrefix {
  std::optional<NonStandardParameter> nonStandardData;
  AliasAddress prefix;
  bool operator==(const SupportedPrefix&) const = default;
};

struct DataRate {
  std::optional<NonStandardParameter> nonStandardData;
  uint32_t channelRate = 0;  // BandWidth, 100 bit/s
  std::optional<uint16_t> channelMultiplier;
  bool operator==(const DataRate&) const = default;
};

// H310Caps ... T120OnlyCaps, which all have this shape.
struct ProtocolCaps {
  std::optional<NonStandardParameter> nonStandardData;
  std::optional<std::vector<DataRate>> dataRatesSupported;
  std::vector<SupportedPrefix> supportedPrefixes;
  bool operator==(const ProtocolCaps&) const = default;
};

struct SupportedProtocols {
  enum class Tag : unsigned {
    nonStandardData, h310, h320, h321, h322, h323, h324, voice, t120_only,
    nonStandardProtocol, t38FaxAnnexbOnly, sip
  };
  Tag tag = Tag::voice;
  NonStandardParameter nonStandardData;
  ProtocolCaps caps;              // h310 ... t120_only
  std::vector<uint8_t> contents;  // nonStandardProtocol, t38FaxAnnexbOnly, sip
  bool operator==(const SupportedProtocols&) const = default;
};

// GatekeeperInfo, TerminalInfo
struct NodeInfo {
  std::optional<NonStandardParameter> nonStandardData;
  bool operator==(const NodeInfo&) const = default;
};

// GatewayInfo, McuInfo
struct ProtocolNodeInfo {
  std::optional<std::vector<SupportedProtocols>> protocol;
  std::optional<NonStandardParameter> nonStandardData;
  bool operator==(const ProtocolNodeInfo&) const = default;
};

struct TunnelledProtocol {
  enum class Tag : unsigned { tunnelledProtocolObjectID, tunnelledProtocolAlternateID };
  Tag tag = Tag::tunnelledProtocolObjectID;
  PER::ObjectIdentifier tunnelledProtocolObjectID;
  std::string protocolType;                    // alternate ID, SIZE(1..64)
  std::optional<std::string> protocolVariant;  // alternate ID, SIZE(1..64)
  std::vector<uint8_t> contents;
  std::optional<std::string> subIdentifier;  // SIZE(1..64)
  bool operator==(const TunnelledProtocol&) const = default;
};

struct EndpointType {
  std::optional<NonStandardParameter> nonStandardData;
  std::optional<VendorIdentifier> vendor;
  std::optional<NodeInfo> gatekeeper;
  std::optional<ProtocolNodeInfo> gateway;
  std::optional<ProtocolNodeInfo> mcu;
  std::optional<NodeInfo> terminal;
  bool mc = false;
  bool undefinedNode = false;
  std::optional<PER::BitString> set;  // SIZE(32)
  std::optional<std::vector<TunnelledProtocol>> supportedTunnelledProtocols;
  bool operator==(const EndpointType&) const = default;
};

struct CallIdentifier {
  GloballyUniqueID guid{};
  bool operator==(const CallIdentifier&) const = default;
};

struct QseriesOptions {
  bool q932Full = false, q951Full = false, q952Full = false, q953Full = false;
  bool q955Full = false, q956Full = false, q957Full = false;
  bool conferenceCalling = false, threePartyService = false;  // q954Info
  bool operator==(const QseriesOptions&) const = default;
};

enum class ConferenceGoal : unsigned { create, join, invite, capability_negotiation, callIndependentSupplementaryService };
enum class CallType : unsigned { pointToPoint, oneToN, nToOne, nToN };
enum class PresentationIndicator : unsigned { presentationAllowed, presentationRestricted, addressNotAvailable };
enum class ScreeningIndicator : unsigned {
  userProvidedNotScreened, userProvidedVerifiedAndPassed, userProvidedVerifiedAndFailed, networkProvided
};

struct DisplayName {
  std::optional<std::string> language;
  std::u16string name;  // SIZE(1..80)
  bool operator==(const DisplayName&) const = default;
};

struct Setup_UUIE {
  PER::ObjectIdentifier protocolIdentifier;
  std::optional<TransportAddress> h245Address;
  std::optional<AliasAddresses> sourceAddress;
  EndpointType sourceInfo;
  std::optional<AliasAddresses> destinationAddress;
  std::optional<TransportAddress> destCallSignalAddress;
  std::optional<AliasAddresses> destExtraCallInfo;
  std::optional<std::vector<uint16_t>> destExtraCRV;
  bool activeMC = false;
  ConferenceIdentifier conferenceID{};
  PER::Choice<ConferenceGoal> conferenceGoal;
  std::optional<QseriesOptions> callServices;
  PER::Choice<CallType> callType;
  // extension additions
  std::optional<TransportAddress> sourceCallSignalAddress;
  std::optional<AliasAddress> remoteExtensionAddress;
  CallIdentifier callIdentifier;
  // h245SecurityCapability, tokens, cryptoTokens: skipped
  std::optional<OctetStrings> fastStart;
  bool mediaWaitForConnect = false;
  bool canOverlapSend = false;
  std::optional<std::u16string> endpointIdentifier;  // SIZE(1..128)
  bool multipleCalls = false;
  bool maintainConnection = false;
  // connectionParameters: skipped
  std::optional<std::vector<std::string>> language;  // IA5String(SIZE(1..32))
  std::optional<PER::Choice<PresentationIndicator>> presentationIndicator;
  std::optional<ScreeningIndicator> screeningIndicator;
  // serviceControl: skipped
  bool symmetricOperationRequired = false;  // NULL OPTIONAL
  // capacity, circuitInfo, desiredProtocols, neededFeatures, desiredFeatures,
  // supportedFeatures: skipped
  std::optional<OctetStrings> parallelH245Control;
  // additionalSourceAddresses: skipped
  std::optional<uint8_t> hopCount;  // 1..31
  std::optional<std::vector<DisplayName>> displayName;
  bool operator==(const Setup_UUIE&) const = default;
};

struct CallProceeding_UUIE {
  PER::ObjectIdentifier protocolIdentifier;
  EndpointType destinationInfo;
  std::optional<TransportAddress> h245Address;
  CallIdentifier callIdentifier;
  // h245SecurityMode, tokens, cryptoTokens: skipped
  std::optional<OctetStrings> fastStart;
  bool multipleCalls = false;
  bool maintainConnection = false;
  bool fastConnectRefused = false;  // NULL OPTIONAL
  // featureSet: skipped
  bool operator==(const CallProceeding_UUIE&) const = default;
};

struct Connect_UUIE {
  PER::ObjectIdentifier protocolIdentifier;
  std::optional<TransportAddress> h245Address;
  EndpointType destinationInfo;
  ConferenceIdentifier conferenceID{};
  CallIdentifier callIdentifier;
  // h245SecurityMode, tokens, cryptoTokens: skipped
  std::optional<OctetStrings> fastStart;
  bool multipleCalls = false;
  bool maintainConnection = false;
  std::optional<std::vector<std::string>> language;
  std::optional<AliasAddresses> connectedAddress;
  std::optional<PER::Choice<PresentationIndicator>> presentationIndicator;
  std::optional<ScreeningIndicator> screeningIndicator;
  bool fastConnectRefused = false;
  // serviceControl, capacity, featureSet: skipped
  std::optional<std::vector<DisplayName>> displayName;
  bool operator==(const Connect_UUIE&) const = default;
};

struct Alerting_UUIE {
  PER::ObjectIdentifier protocolIdentifier;
  EndpointType destinationInfo;
  std::optional<TransportAddress> h245Address;
  CallIdentifier callIdentifier;
  // h245SecurityMode, tokens, cryptoTokens: skipped
  std::optional<OctetStrings> fastStart;
  bool multipleCalls = false;
  bool maintainConnection = false;
  std::optional<AliasAddresses> alertingAddress;
  std::optional<PER::Choice<PresentationIndicator>> presentationIndicator;
  std::optional<ScreeningIndicator> screeningIndicator;
  bool fastConnectRefused = false;
  // serviceControl, capacity, featureSet: skipped
  std::optional<std::vector<DisplayName>> displayName;
  bool operator==(const Alerting_UUIE&) const = default;
};

struct Information_UUIE {
  PER::ObjectIdentifier protocolIdentifier;
  CallIdentifier callIdentifier;
  // tokens, cryptoTokens: skipped
  std::optional<OctetStrings> fastStart;
  bool fastConnectRefused = false;
  // circuitInfo: skipped
  bool operator==(const Information_UUIE&) const = default;
};

enum class SecurityErrors : unsigned {
  securityWrongSyncTime, securityReplay, securityWrongGeneralID, securityWrongSendersID,
  securityIntegrityFailed, securityWrongOID, securityDHmismatch, securityCertificateExpired,
  securityCertificateDateInvalid, securityCertificateRevoked, securityCertificateNotReadable,
  securityCertificateSignatureInvalid, securityCertificateMissing, securityCertificateIncomplete,
  securityUnsupportedCertificateAlgOID, securityUnknownCA
};

struct ReleaseCompleteReason {
  enum class Tag : unsigned {
    noBandwidth, gatekeeperResources, unreachableDestination, destinationRejection, invalidRevision,
    noPermission, unreachableGatekeeper, gatewayResources, badFormatAddress, adaptiveBusy, inConf,
    undefinedReason,
    facilityCallDeflection, securityDenied, calledPartyNotRegistered, callerNotRegistered,
    newConnectionNeeded, nonStandardReason, replaceWithConferenceInvite, genericDataReason,
    neededFeatureNotSupported, tunnelledSignallingRejected, invalidCID, securityError, hopCountExceeded
  };
  Tag tag = Tag::undefinedReason;
  NonStandardParameter nonStandardReason;
  ConferenceIdentifier replaceWithConferenceInvite{};
  PER::Choice<SecurityErrors> securityError;
  std::vector<uint8_t> contents;
  ReleaseCompleteReason() = default;
  ReleaseCompleteReason(Tag t) : tag(t) {}
  bool operator==(const ReleaseCompleteReason&) const = default;
};

struct ReleaseComplete_UUIE {
  PER::ObjectIdentifier protocolIdentifier;
  std::optional<ReleaseCompleteReason> reason;
  CallIdentifier callIdentifier;
  // tokens, cryptoTokens: skipped
  std::optional<AliasAddresses> busyAddress;
  std::optional<PER::Choice<PresentationIndicator>> presentationIndicator;
  std::optional<ScreeningIndicator> screeningIndicator;
  // capacity, serviceControl, featureSet: skipped
  std::optional<EndpointType> destinationInfo;
  std::optional<std::vector<DisplayName>> displayName;
  bool operator==(const ReleaseComplete_UUIE&) const = default;
};

enum class FacilityReason : unsigned {
  routeCallToGatekeeper, callForwarded, routeCallToMC, undefinedReason,
  conferenceListChoice, startH245, noH245, newTokens, featureSetUpdate, forwardedElements,
  transportedInformation
};

struct Facility_UUIE {
  PER::ObjectIdentifier protocolIdentifier;
  std::optional<TransportAddress> alternativeAddress;
  std::optional<AliasAddresses> alternativeAliasAddress;
  std::optional<ConferenceIdentifier> conferenceID;
  PER::Choice<FacilityReason> reason;
  CallIdentifier callIdentifier;
  std::optional<AliasAddresses> destExtraCallInfo;
  std::optional<AliasAddress> remoteExtensionAddress;
  // tokens, cryptoTokens, conferences: skipped
  std::optional<TransportAddress> h245Address;
  std::optional<OctetStrings> fastStart;
  bool multipleCalls = false;
  bool maintainConnection = false;
  bool fastConnectRefused = false;
  // serviceControl, circuitInfo, featureSet: skipped
  std::optional<EndpointType> destinationInfo;
  // h245SecurityMode: skipped
  bool operator==(const Facility_UUIE&) const = default;
};

struct Progress_UUIE {
  PER::ObjectIdentifier protocolIdentifier;
  EndpointType destinationInfo;
  std::optional<TransportAddress> h245Address;
  CallIdentifier callIdentifier;
  // h245SecurityMode, tokens, cryptoTokens (root): decoded and dropped
  std::optional<OctetStrings> fastStart;
  bool multipleCalls = false;
  bool maintainConnection = false;
  bool fastConnectRefused = false;
  bool operator==(const Progress_UUIE&) const = default;
};

// Status-UUIE, StatusInquiry-UUIE, SetupAcknowledge-UUIE and the root of
// Notify-UUIE; tokens and cryptoTokens are decoded and dropped.
struct CallStatus_UUIE {
  PER::ObjectIdentifier protocolIdentifier;
  CallIdentifier callIdentifier;
  bool operator==(const CallStatus_UUIE&) const = default;
};
using Status_UUIE = CallStatus_UUIE;
using StatusInquiry_UUIE = CallStatus_UUIE;
using SetupAcknowledge_UUIE = CallStatus_UUIE;

struct Notify_UUIE {
  PER::ObjectIdentifier protocolIdentifier;
  CallIdentifier callIdentifier;
  std::optional<AliasAddresses> connectedAddress;
  std::optional<PER::Choice<PresentationIndicator>> presentationIndicator;
  std::optional<ScreeningIndicator> screeningIndicator;
  std::optional<EndpointType> destinationInfo;
  std::optional<std::vector<DisplayName>> displayName;
  bool operator==(const Notify_UUIE&) const = default;
};

struct H323_MessageBody {
  enum class Tag : unsigned {
    setup, callProceeding, connect, alerting, information, releaseComplete, facility,
    progress, empty, status, statusInquiry, setupAcknowledge, notify
  };
  Tag tag = Tag::empty;
  Setup_UUIE setup;
  CallProceeding_UUIE callProceeding;
  Connect_UUIE connect;
  Alerting_UUIE alerting;
  Information_UUIE information;
  ReleaseComplete_UUIE releaseComplete;
  Facility_UUIE facility;
  Progress_UUIE progress;
  Status_UUIE status;
  StatusInquiry_UUIE statusInquiry;
  SetupAcknowledge_UUIE setupAcknowledge;
  Notify_UUIE notify;
  std::vector<uint8_t> contents;
  bool operator==(const H323_MessageBody&) const = default;
};

struct CallLinkage {
  std::optional<GloballyUniqueID> globalCallId;
  std::optional<GloballyUniqueID> threadId;
  bool operator==(const CallLinkage&) const = default;
};

struct TunnelledSignallingMessage {
  TunnelledProtocol tunnelledProtocolID;
  OctetStrings messageContent;
  bool tunnellingRequired = false;  // NULL OPTIONAL
  std::optional<NonStandardParameter> nonStandardData;
  bool operator==(const TunnelledSignallingMessage&) const = default;
};

struct StimulusControl {
  std::optional<NonStandardParameter> nonStandard;
  bool isText = false;  // NULL OPTIONAL
  std::optional<std::vector<uint8_t>> h248Message;
  bool operator==(const StimulusControl&) const = default;
};

struct H323_UU_PDU {
  H323_MessageBody h323_message_body;
  std::optional<NonStandardParameter> nonStandardData;
  // extension additions
  std::optional<OctetStrings> h4501SupplementaryService;  // kept, not interpreted
  bool h245Tunnelling = false;
  std::optional<OctetStrings> h245Control;  // tunnelled H.245 messages
  std::optional<std::vector<NonStandardParameter>> nonStandardControl;
  std::optional<CallLinkage> callLinkage;
  std::optional<TunnelledSignallingMessage> tunnelledSignallingMessage;
  bool provisionalRespToH245Tunnelling = false;  // NULL OPTIONAL
  std::optional<StimulusControl> stimulusControl;
  // genericData: skipped
  bool operator==(const H323_UU_PDU&) const = default;
};

struct UserData {
  uint8_t protocol_discriminator = 0;
  std::vector<uint8_t> user_information;  // SIZE(1..131)
  bool operator==(const UserData&) const = default;
};

struct H323_UserInformation {
  H323_UU_PDU h323_uu_pdu;
  std::optional<UserData> user_data;
  bool operator==(const H323_UserInformation&) const = default;
};

// Encodes a complete User-user information element contents. False when a
// value is outside its constraint (nothing is written then). `rootOnly`
// leaves out every extension addition, as version 1 encodings are.
bool Encode(const H323_UserInformation& pdu, std::vector<uint8_t>& out, bool rootOnly = false);
// Decodes one; false when the octets are malformed.
bool Decode(const uint8_t* data, size_t size, H323_UserInformation& pdu);

}  // namespace H225
