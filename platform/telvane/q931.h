// Q.931 messages as H.225.0 uses them: protocol discriminator 8, a two-octet
// call reference, the message type and the information elements.
#pragma once

#include <map>

#include <kalcore/kalcore.h>

class Q931 : public PObject {
  PCLASSINFO(Q931, PObject)

 public:
  // Fixed underlying types: any value off the wire is a value of the type.
  enum MsgTypes : unsigned {
    NationalEscapeMsg = 0x00,
    AlertingMsg = 0x01,
    CallProceedingMsg = 0x02,
    ProgressMsg = 0x03,
    SetupMsg = 0x05,
    ConnectMsg = 0x07,
    SetupAckMsg = 0x0d,
    ConnectAckMsg = 0x0f,
    UserInformationMsg = 0x20,
    NotifyMsg = 0x6e,
    DisconnectMsg = 0x45,
    ReleaseMsg = 0x4d,
    ReleaseCompleteMsg = 0x5a,
    FacilityMsg = 0x62,
    StatusEnquiryMsg = 0x75,
    InformationMsg = 0x7b,
    StatusMsg = 0x7d,
  };

  // Codeset 0 identifiers; multi-octet elements only.
  enum InformationElementCodes {
    BearerCapabilityIE = 0x04,
    CauseIE = 0x08,
    CallStateIE = 0x14,
    FacilityIE = 0x1c,
    ProgressIndicatorIE = 0x1e,
    NotificationIndicatorIE = 0x27,
    DisplayIE = 0x28,
    KeypadIE = 0x2c,
    SignalIE = 0x34,
    ConnectedNumberIE = 0x4c,
    CallingPartyNumberIE = 0x6c,
    CalledPartyNumberIE = 0x70,
    RedirectingNumberIE = 0x74,
    UserUserIE = 0x7e,
  };

  // Q.850 cause values.
  enum CauseValues : unsigned {
    UnknownCauseIE = 0,
    UnallocatedNumber = 1,
    NoRouteToNetwork = 2,
    NoRouteToDestination = 3,
    NormalCallClearing = 16,
    UserBusy = 17,
    NoResponse = 18,
    NoAnswer = 19,
    SubscriberAbsent = 20,
    CallRejected = 21,
    NumberChanged = 22,
    DestinationOutOfOrder = 27,
    InvalidNumberFormat = 28,
    StatusEnquiryResponse = 30,
    NormalUnspecified = 31,
    NoCircuitChannelAvailable = 34,
    NetworkOutOfOrder = 38,
    TemporaryFailure = 41,
    Congestion = 42,
    ResourceUnavailable = 47,
    BearerCapNotAvailable = 58,
    ServiceOptionNotAvailable = 63,
    BearerCapNotImplemented = 65,
    InvalidCallReference = 81,
    IncompatibleDestination = 88,
    InvalidMessageUnspecified = 95,
    MandatoryIEMissing = 96,
    MessageTypeNonexistent = 97,
    MessageNotCompatible = 98,
    IENonExistantOrNotImplemented = 99,
    InvalidIEContents = 100,
    MessageNotCompatibleWithCallState = 101,
    TimerExpiry = 102,
    ProtocolErrorUnspecified = 111,
    InterworkingUnspecified = 127,
    ErrorInCauseIE = 0x100,
  };

  // Q.931 4.5.5 type of number and 4.5.8 numbering plan.
  enum NumberingPlanCodes { UnknownPlan = 0, ISDNPlan = 1, DataPlan = 3, TelexPlan = 4, NationalPlan = 8, PrivatePlan = 9 };
  enum TypeOfNumberCodes { UnknownType = 0, InternationalType = 1, NationalType = 2, NetworkSpecificType = 3, SubscriberType = 4, AbbreviatedType = 6 };

  // Q.931 4.5.7 call states (U-states).
  enum CallStates : unsigned {
    CallState_Null = 0,
    CallState_CallInitiated = 1,
    CallState_OutgoingCallProceeding = 3,
    CallState_CallDelivered = 4,
    CallState_CallPresent = 6,
    CallState_CallReceived = 7,
    CallState_ConnectRequest = 8,
    CallState_IncomingCallProceeding = 9,
    CallState_Active = 10,
    CallState_DisconnectRequest = 11,
    CallState_DisconnectIndication = 12,
    CallState_ReleaseRequest = 19,
  };

  // User-user protocol discriminator for X.208/X.209 coded H.225.0.
  static constexpr BYTE UserUserProtocolX208 = 5;
  static constexpr BYTE ProtocolDiscriminator = 8;

  Q931();

  // Parses a whole message; false when it is cut short or malformed. An
  // element whose length runs past the end makes the message malformed.
  bool Decode(const BYTE* data, PINDEX length);
  bool Decode(const PBYTEArray& data) { return Decode(data.data(), data.size()); }
  // Elements are written in ascending order of their identifiers.
  bool Encode(PBYTEArray& data) const;

  void BuildSetup(unsigned callReference);
  void BuildCallProceeding(unsigned callReference);
  void BuildAlerting(unsigned callReference);
  void BuildConnect(unsigned callReference);
  void BuildFacility(unsigned callReference, bool fromDestination);
  void BuildInformation(unsigned callReference, bool fromDestination);
  void BuildStatus(unsigned callReference, bool fromDestination, CallStates state, CauseValues cause);
  void BuildReleaseComplete(unsigned callReference, bool fromDestination);

  MsgTypes GetMessageType() const { return messageType; }
  void SetMessageType(MsgTypes type) { messageType = type; }
  static PString GetMessageTypeName(int type);
  PString GetMessageTypeName() const { return GetMessageTypeName(messageType); }

  // 15-bit value; 0 for the dummy call reference.
  unsigned GetCallReference() const { return callReference; }
  // The flag is set on messages sent by the side that did not originate the call.
  bool IsFromDestination() const { return fromDestination; }
  void SetCallReference(unsigned ref, bool fromDest) {
    callReference = ref & 0x7fff;
    fromDestination = fromDest;
  }

  bool HasIE(InformationElementCodes ie) const { return informationElements.count(ie) != 0; }
  PBYTEArray GetIE(InformationElementCodes ie) const;
  void SetIE(InformationElementCodes ie, const PBYTEArray& contents);
  void RemoveIE(InformationElementCodes ie) { informationElements.erase(ie); }

  // Speech or unrestricted digital information at 64 kbit/s.
  void SetBearerCapabilities(bool unrestrictedDigital = true);
  bool GetBearerCapabilities(unsigned& transferCapability, unsigned& transferRate) const;

  void SetDisplayName(const PString& name);
  PString GetDisplayName() const;

  void SetCallingPartyNumber(const PString& number, unsigned plan = ISDNPlan, unsigned type = UnknownType);
  bool GetCallingPartyNumber(PString& number) const;
  void SetCalledPartyNumber(const PString& number, unsigned plan = ISDNPlan, unsigned type = UnknownType);
  // The digits as they stand in the element (IA5), unfiltered.
  bool GetCalledPartyNumber(PString& number, unsigned* plan = nullptr, unsigned* type = nullptr) const;

  void SetCause(CauseValues value, unsigned location = 0);
  // ErrorInCauseIE when absent or malformed.
  CauseValues GetCause() const;

  void SetCallState(CallStates state);
  bool GetCallState(CallStates& state) const;

  void SetUserUser(const PBYTEArray& data, BYTE protocol = UserUserProtocolX208);
  // The user information after the protocol discriminator octet.
  bool GetUserUser(PBYTEArray& data, BYTE* protocol = nullptr) const;

  void PrintOn(std::ostream& strm) const override;

 private:
  void Build(MsgTypes type, unsigned ref, bool fromDest);
  void SetNumberIE(InformationElementCodes ie, const PString& number, unsigned plan, unsigned type, bool withPresentation);
  bool GetNumberIE(InformationElementCodes ie, PString& number, unsigned* plan, unsigned* type) const;

  MsgTypes messageType = NationalEscapeMsg;
  unsigned callReference = 0;
  bool fromDestination = false;
  std::map<unsigned, PBYTEArray> informationElements;
};
