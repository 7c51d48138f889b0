#include "telvane/connection.h"

#include <random>

#include "telvane/endpoint.h"
#include "telvane/h245control.h"

namespace {

// How long a cleared call waits for the remote side to close the connection.
const PTimeInterval ClearingGrace(2000);
// A peer that takes none of our signalling or H.245 for this long is gone:
// a writer must not wait on it for ever while holding up the call's end.
const PTimeInterval PeerWriteTimeout(0, 10);
// Fast Connect proposals looked at, at most.
constexpr size_t MaxProposals = 64;

bool FromH245(const std::optional<H245::TransportAddress>& address, PIPSocket::Address& ip, WORD& port) {
  return address && FromH245Address(*address, ip, port) && !ip.IsAny();
}

const H245::H2250LogicalChannelParameters* H2250Of(const H245::MultiplexParameters& mp) {
  return mp.tag == H245::MultiplexParameters::Tag::h2250LogicalChannelParameters ? &mp.h2250LogicalChannelParameters
                                                                                   : nullptr;
}

H225::GloballyUniqueID NewGUID() {
  static std::mutex mutex;
  static std::mt19937_64 random(std::random_device{}());
  std::lock_guard<std::mutex> lock(mutex);
  H225::GloballyUniqueID guid;
  for (auto& b : guid)
    b = uint8_t(random());
  return guid;
}

H225::ReleaseCompleteReason::Tag ReasonFor(H323Connection::CallEndReason reason) {
  using T = H225::ReleaseCompleteReason::Tag;
  switch (reason) {
    case H323Connection::EndedByNoAccept:
    case H323Connection::EndedByAnswerDenied:
      return T::destinationRejection;
    case H323Connection::EndedByLocalBusy:
      return T::gatewayResources;
    case H323Connection::EndedByCallForwarded:
      return T::facilityCallDeflection;
    default:
      return T::undefinedReason;
  }
}

bool IsDialledDigits(const PString& text) {
  return !text.IsEmpty() && text.FindSpan("0123456789#*,") == P_MAX_INDEX;
}

}  // namespace

PString H323Connection::GetCallEndReasonText(CallEndReason reason) {
  static const char* const texts[NumCallEndReasons] = {
      "local user",           "not accepted",     "answer denied",   "remote user",
      "refused",              "no answer",        "transport failure", "connect failure",
      "capability exchange",  "protocol error",   "local busy",        "gatekeeper",
      "call forwarded",
  };
  return reason < NumCallEndReasons ? PString(texts[reason]) : PString("not cleared");
}

H323Connection::H323Connection(H323EndPoint& ep, unsigned ref, unsigned)
    : endpoint(ep), callReference(ref & 0x7fff), h245(std::make_unique<H245Control>(*this)) {
  callIdentifier.guid = NewGUID();
  conferenceID = NewGUID();
}

H323Connection::~H323Connection() { CleanUp(); }

// ---- Defaults of the overridables ----

bool H323Connection::OnIncomingSetup(const H323SignalPDU&) { return true; }

void H323Connection::OnBuildLocalCapabilities() {
  localCapabilities.SetCapability(0, 0, new H323_G711Capability(H323_G711Capability::ALaw, H323_G711Capability::At64k));
  localCapabilities.SetCapability(0, 0, new H323_G711Capability(H323_G711Capability::muLaw, H323_G711Capability::At64k));
  H323_UserInputCapability::AddAllCapabilities(localCapabilities, 0, 0);
}

H323Connection::AnswerCallResponse H323Connection::OnAnswerCall(const PString&, const H323SignalPDU&) {
  return AnswerCallNow;
}

bool H323Connection::OnOpenAudioChannel(bool, unsigned, H323AudioCodec&) {
  PTRACE(2, "H323\tNo audio device for this connection");
  return false;
}

void H323Connection::OnEstablished() {}

bool H323Connection::OnCallerInput(const PString&) { return true; }

bool H323Connection::OnCallerInputFrom(const PString& text, UserInputSources) { return OnCallerInput(text); }

void H323Connection::OnCleared() {}

// ---- Information ----

H323Connection::CallEndReason H323Connection::GetCallEndReason() const {
  PWaitAndSignal lock(clearMutex);
  return callEndReason;
}

Q931::CauseValues H323Connection::GetQ931Cause() const {
  PWaitAndSignal lock(clearMutex);
  return q931Cause;
}

H323Capabilities H323Connection::GetRemoteCapabilities() const { return h245->GetRemoteCapabilities(); }

PString H323Connection::GetRemotePartyName() const {
  PWaitAndSignal lock(connectionMutex);
  return remotePartyName;
}

PString H323Connection::GetRemotePartyAddress() const {
  return signallingChannel != nullptr ? signallingChannel->GetRemoteText() : PString();
}

PString H323Connection::GetCalledNumber() const {
  PWaitAndSignal lock(connectionMutex);
  return calledNumber;
}

RTP_Session* H323Connection::GetSession(unsigned sessionID) const {
  PWaitAndSignal lock(connectionMutex);
  return sessionID == 1 ? rtpSession.get() : nullptr;
}

PString H323Connection::GetChannelFormat(bool transmit) const {
  PWaitAndSignal lock(connectionMutex);
  for (const auto& channel : channels)
    if ((channel->GetDirection() == H323Channel::IsTransmitter) == transmit && channel->GetCodec() != nullptr)
      return channel->GetCodec()->GetMediaFormat();
  return PString();
}

H225::CallIdentifier H323Connection::GetCallIdentifier() const {
  PWaitAndSignal lock(connectionMutex);
  return callIdentifier;
}

H225::ConferenceIdentifier H323Connection::GetConferenceIdentifier() const {
  PWaitAndSignal lock(connectionMutex);
  return conferenceID;
}

bool H323Connection::GetSignallingAddresses(PIPSocket::Address& localIP, WORD& localPort, PIPSocket::Address& remoteIP,
                                            WORD& remotePort) const {
  if (signallingChannel == nullptr || signallingChannel->GetLocalPort() == 0)
    return false;
  localIP = signallingChannel->GetLocalAddress();
  localPort = signallingChannel->GetLocalPort();
  remoteIP = signallingChannel->GetRemoteAddress();
  remotePort = signallingChannel->GetRemotePort();
  return true;
}

H323Connection::GatekeeperAdmission H323Connection::GetAdmission() const {
  PWaitAndSignal lock(connectionMutex);
  return admission;
}

void H323Connection::OnGatekeeperDisengage() {
  {
    PWaitAndSignal lock(connectionMutex);
    admission.disengaged = true;
  }
  ClearCall(EndedByGatekeeper, Q931::NormalCallClearing);
}

bool H323Connection::RequestAdmission(const H323SignalPDU* setupPDU, const PString& number,
                                      H323TransportAddress* destination) {
  std::shared_ptr<H323GatekeeperClient> gatekeeper = endpoint.GetGatekeeper();
  if (gatekeeper == nullptr)
    return true;
  H323GatekeeperClient::Admission result;
  bool admitted;
  if (setupPDU != nullptr) {
    admitted = gatekeeper->AdmitIncoming(*this, *setupPDU, endpoint.GetInitialBandwidth(), result);
  } else {
    PIPSocket::Address ip;
    WORD port = 0;
    H225::TransportAddress given;
    const bool haveGiven = destination != nullptr && !destination->IsEmpty() &&
                           destination->GetIpAndPort(ip, port, H323EndPoint::DefaultSignalPort) && !ip.IsAny();
    if (haveGiven)
      given = ToH225Address(ip, port);
    admitted = gatekeeper->AdmitOutgoing(*this, number, haveGiven ? &given : nullptr, endpoint.GetInitialBandwidth(),
                                         result);
  }
  if (!admitted) {
    {
      PWaitAndSignal lock(clearMutex);
      releaseReason = result.releaseReason;
    }
    ClearCall(EndedByGatekeeper, result.cause);
    return false;
  }
  PIPSocket::Address ip, localIP, remoteIP;
  WORD port, localPort, remotePort;
  const bool fromGatekeeper = setupPDU != nullptr &&
                              GetSignallingAddresses(localIP, localPort, remoteIP, remotePort) &&
                              gatekeeper->IsGatekeeperAddress(remoteIP);
  PWaitAndSignal lock(connectionMutex);
  admission.admitted = result.asked;
  admission.routed = result.routed || fromGatekeeper;
  admission.bandwidth = result.asked ? result.bandwidth : endpoint.GetInitialBandwidth();
  gatekeeperRouted = admission.routed;
  if (result.asked && setupPDU == nullptr && destination != nullptr) {
    if (FromH225Address(result.destination, ip, port))
      *destination = H323TransportAddress(ip, port);
  }
  return true;
}

PIPSocket::Address H323Connection::OurAddress(const PIPSocket::Address& bound) const {
  const PIPSocket::Address external = endpoint.GetExternalAddress();
  return external.IsValid() && !external.IsAny() ? external : bound;
}

PIPSocket::Address H323Connection::BindAddress() const {
  // Behind NAT the forwarded ports reach us at whatever address they were sent to.
  const PIPSocket::Address external = endpoint.GetExternalAddress();
  return external.IsValid() && !external.IsAny() ? PIPSocket::Address::GetAny() : signallingChannel->GetLocalAddress();
}

H245::TransportAddress H323Connection::OurMediaAddress(bool control) const {
  return ToH245Address(OurAddress(signallingChannel->GetLocalAddress()),
                                      control ? rtpSession->GetLocalControlPort() : rtpSession->GetLocalDataPort());
}

H225::TransportAddress H323Connection::OurSignalAddress(WORD port) const {
  return ToH225Address(OurAddress(signallingChannel->GetLocalAddress()), port);
}

bool H323Connection::H245PeerCheck() const { return endpoint.GetH245PeerCheck() && !gatekeeperRouted; }

void H323Connection::LimitToAdmittedBandwidth() {
  GatekeeperAdmission granted = GetAdmission();
  if (!granted.admitted)
    return;
  std::vector<std::unique_ptr<H323Capability>> kept;
  bool dropped = false;
  for (PINDEX i = 0; i < localCapabilities.GetSize(); i++) {
    H323Capability& capability = localCapabilities[i];
    if (capability.GetMainType() == H323Capability::e_Audio &&
        H323GatekeeperClient::GetBandwidth(capability.GetFormatName()) > granted.bandwidth) {
      PTRACE(3, "H323	Call " << callToken << ": " << capability.GetFormatName() << " does not fit in the "
                              << granted.bandwidth * 100 << " bit/s the gatekeeper granted");
      dropped = true;
      continue;
    }
    kept.emplace_back(capability.Clone());
  }
  if (!dropped)
    return;
  localCapabilities.RemoveAll();
  for (auto& capability : kept)
    localCapabilities.SetCapability(0, 0, capability.release());
}

// ---- Signalling ----

void H323Connection::AttachSignalChannel(std::shared_ptr<H323TransportTCP> transport, bool isOriginating) {
  signallingChannel = std::move(transport);
  signallingChannel->SetWriteTimeout(PeerWriteTimeout);
  originating = isOriginating;
}

void H323Connection::SetEndpointType(H225::EndpointType& type) const {
  type = H225::EndpointType();
  type.terminal = H225::NodeInfo();
  type.mc = false;
  type.undefinedNode = false;
}

void H323Connection::BuildPDU(H323SignalPDU& pdu, Q931::MsgTypes type, H225::H323_MessageBody::Tag tag) {
  Q931& q931 = pdu.GetQ931();
  switch (type) {
    case Q931::SetupMsg:
      q931.BuildSetup(callReference);
      break;
    case Q931::ConnectMsg:
      q931.BuildConnect(callReference);
      break;
    default:
      q931.SetMessageType(type);
      q931.SetCallReference(callReference, !originating);
      break;
  }
  q931.SetCallReference(callReference, !originating);
  // Written by the Setup's handler while a clearing thread may build a PDU.
  pdu.BuildBody(tag, GetCallIdentifier());
  pdu.SetProtocolVersion(endpoint.GetProtocolVersion());
  H225::H323_MessageBody& body = pdu.GetBody();
  using T = H225::H323_MessageBody::Tag;
  switch (tag) {
    case T::callProceeding:
      SetEndpointType(body.callProceeding.destinationInfo);
      break;
    case T::alerting:
      SetEndpointType(body.alerting.destinationInfo);
      break;
    case T::connect:
      SetEndpointType(body.connect.destinationInfo);
      body.connect.conferenceID = conferenceID;
      break;
    case T::facility:
      body.facility.conferenceID = conferenceID;
      body.facility.reason = H225::FacilityReason::undefinedReason;
      break;
    default:
      break;
  }
}

bool H323Connection::WriteSignalPDU(H323SignalPDU& pdu) {
  PWaitAndSignal lock(signalWriteMutex);
  if (releaseSent || signallingChannel == nullptr)
    return false;
  H225::H323_UU_PDU& uu = pdu.GetUUIE().h323_uu_pdu;
  Q931::MsgTypes type = pdu.GetQ931().GetMessageType();
  uu.h245Tunnelling = type == Q931::SetupMsg ? !endpoint.IsH245TunnellingDisabled() : h245Tunnelling.load();

  // Tunnelled H.245 goes with Fast Connect answers or after them, so that
  // the caller knows which way the call is going first.
  bool tunnelAllowed = h245Tunnelling && type != Q931::SetupMsg &&
                       (originating || !remoteOfferedFastStart || fastStartAnswerSent ||
                        (pdu.GetFastStart() != nullptr && *pdu.GetFastStart()) || type == Q931::ConnectMsg ||
                        type == Q931::ReleaseCompleteMsg || type == Q931::FacilityMsg);
  if (tunnelAllowed && !pendingTunnel.empty()) {
    uu.h245Control = std::move(pendingTunnel);
    pendingTunnel.clear();
  }

  PBYTEArray raw;
  if (!pdu.Write(raw)) {
    PTRACE(1, "H225\tCannot encode " << pdu.GetQ931().GetMessageTypeName());
    return false;
  }
  if (type == Q931::ReleaseCompleteMsg)
    releaseSent = true;
  if (pdu.GetFastStart() != nullptr && *pdu.GetFastStart() && !originating)
    fastStartAnswerSent = true;
  PTRACE(3, "H225\tSending " << pdu);
  return signallingChannel->WritePDU(raw);
}

bool H323Connection::WriteControlPDU(const std::vector<uint8_t>& pdu) {
  std::shared_ptr<H323TransportTCP> channel;
  {
    PWaitAndSignal lock(controlMutex);
    if (controlChannel != nullptr) {
      if (controlClosing)
        return false;
      channel = controlChannel;  // written outside the lock: a slow peer must not hold up the call's end
    } else if (!h245Tunnelling) {
      // Until the separate connection is there; a peer that never makes it
      // cannot make us keep much.
      if (controlClosing || pendingControl.size() >= 64)
        return false;
      pendingControl.push_back(pdu);
      return true;
    }
  }
  if (channel != nullptr)
    return channel->WritePDU(PBYTEArray(pdu.data(), pdu.size()));
  {
    PWaitAndSignal lock(signalWriteMutex);
    if (!h245Tunnelling || releaseSent)
      return false;
    pendingTunnel.push_back(pdu);
    if (holdTunnel > 0)
      return true;
  }
  FlushTunnel();
  return true;
}

void H323Connection::HoldTunnel(bool hold) {
  PWaitAndSignal lock(signalWriteMutex);
  if (hold)
    holdTunnel++;
  else if (holdTunnel > 0)
    holdTunnel--;
}

void H323Connection::FlushTunnel() {
  {
    PWaitAndSignal lock(signalWriteMutex);
    if (pendingTunnel.empty() || holdTunnel > 0 || releaseSent)
      return;
    // Not before our Fast Connect answer: it rides on that message.
    if (!originating && remoteOfferedFastStart && !fastStartAnswerSent && !connectSent)
      return;
    if (originating && !connectReceived && remoteVersion == 0)
      return;
  }
  H323SignalPDU pdu;
  // Version 4 and later know the empty body for messages that only tunnel.
  if (remoteVersion >= 4) {
    pdu.GetQ931().SetMessageType(Q931::FacilityMsg);
    pdu.GetQ931().SetCallReference(callReference, !originating);
    pdu.BuildBody(H225::H323_MessageBody::Tag::empty, GetCallIdentifier());
  } else
    BuildPDU(pdu, Q931::FacilityMsg, H225::H323_MessageBody::Tag::facility);
  WriteSignalPDU(pdu);
}

bool H323Connection::IsH245InUse() const {
  return HasH245() && (h245->HasReceivedCapabilities() || h245->HasReceivedEndSession() || established);
}

bool H323Connection::IsControlFlushed() const {
  if (h245Tunnelling) {
    PWaitAndSignal lock(signalWriteMutex);
    return pendingTunnel.empty();
  }
  return controlConnected;
}

void H323Connection::SendReleaseComplete(bool withEndSession) {
  HoldTunnel(true);
  // H.245 in use ends with its own command first (H.245 8.x, H.323 8.5).
  if (withEndSession && IsH245InUse())
    h245->SendEndSession();
  HoldTunnel(false);
  H323SignalPDU pdu;
  BuildPDU(pdu, Q931::ReleaseCompleteMsg, H225::H323_MessageBody::Tag::releaseComplete);
  {
    PWaitAndSignal lock(clearMutex);
    pdu.GetQ931().SetCause(q931Cause);
    pdu.GetBody().releaseComplete.reason = H225::ReleaseCompleteReason(releaseReason ? *releaseReason : ReasonFor(callEndReason));
  }
  WriteSignalPDU(pdu);
  // The peer sees the end of our stream after the Release Complete; we
  // read on until it closes, so that nothing it sends resets the connection.
  signallingChannel->ShutdownWrite();
}

void H323Connection::FinishRelease() {
  if (releasePending.exchange(false))
    SendReleaseComplete(true);
}

void H323Connection::DropConnections() {
  std::shared_ptr<H323TransportTCP> control;
  {
    PWaitAndSignal lock(controlMutex);
    control = controlChannel;
  }
  if (control != nullptr)
    control->Abort();
  if (signallingChannel != nullptr)
    signallingChannel->Abort();
}

void H323Connection::ClearCall(CallEndReason reason, Q931::CauseValues cause, ClearingStyles style) {
  if (clearing.exchange(true))
    return;
  {
    PWaitAndSignal lock(clearMutex);
    callEndReason = reason;
    q931Cause = cause;
    clearDeadline = PTimer::Tick() + ClearingGrace;
  }
  PTRACE(3, "H323\tClearing call " << callToken << ": " << GetCallEndReasonText(reason) << ", cause " << int(cause));
  if (style == ClearByDropping) {
    DropConnections();
    return;
  }
  if (signallingChannel == nullptr || !signallingChannel->IsOpen() || releaseReceived)
    return;
  // An endpoint going away does not wait for anyone.
  if (style == ClearByTheBook && endpoint.IsShuttingDown())
    style = ClearAtOnce;
  const PTimeInterval wait = endpoint.GetEndSessionTimeout();
  if (style == ClearByTheBook && wait > PTimeInterval(0) && IsH245InUse() && !h245->HasReceivedEndSession()) {
    HoldTunnel(true);
    const bool sent = h245->SendEndSession();
    HoldTunnel(false);
    FlushTunnel();
    // Only what left can be answered; the signalling thread sends Release
    // Complete when the time is up, the H.245 thread when the answer comes.
    if (sent && IsControlFlushed()) {
      {
        PWaitAndSignal lock(clearMutex);
        releaseDue = PTimer::Tick() + wait;
        clearDeadline = releaseDue + ClearingGrace;
      }
      releasePending = true;
      PTRACE(4, "H323\tCall " << callToken << ": waiting for the remote side's end of the session");
      if (h245->HasReceivedEndSession())
        FinishRelease();  // it came meanwhile
      return;
    }
  }
  SendReleaseComplete(style != ClearReleaseOnly);
}

void H323Connection::OnEndSessionReceived() {
  if (!clearing)
    ClearCall(forwarded ? EndedByCallForwarded : EndedByRemoteUser);
  else
    FinishRelease();
}

void H323Connection::OnControlProtocolTimeout(const char* procedure) {
  // A missing answer does not stop Fast Connect media; without it there is no call.
  PTRACE(2, "H323\tCall " << callToken << ": " << procedure << " not answered");
  if (NeedsH245Channels() && !channelsStarted)
    ClearCall(EndedByCapabilityExchange, Q931::TimerExpiry);
}

void H323Connection::SetMediaDeadline(const PTimeInterval& timeout) {
  if (!NeedsH245Channels())
    return;
  PWaitAndSignal lock(connectionMutex);
  mediaDeadline = PTimer::Tick() + timeout;
  mediaDeadlineSet = true;
}

void H323Connection::CheckControlTimers() {
  if (clearing || !NeedsH245Channels() || (originating && !connectReceived))
    return;
  {
    PWaitAndSignal lock(connectionMutex);
    if (!mediaDeadlineSet || channelsStarted || PTimer::Tick() <= mediaDeadline)
      return;
    mediaDeadlineSet = false;
  }
  if (!h245ProceduresStarted) {
    PTRACE(2, "H323\tCall " << callToken << ": no H.245 connection in time");
    ClearCall(EndedByTransportFail, Q931::TimerExpiry);
    return;
  }
  const char* stage = !h245->IsCapabilityExchangeDone() ? "capability exchange"
                      : !h245->IsMasterSlaveDone()      ? "master-slave determination"
                                                        : "opening the logical channels";
  PTRACE(2, "H323\tCall " << callToken << ": " << stage << " not finished in time");
  ClearCall(EndedByCapabilityExchange, Q931::TimerExpiry);
}

void H323Connection::SignallingLoop() {
  PTimeInterval answerDeadline = PTimer::Tick() + endpoint.GetAnswerTimeout();
  // The setup went deep (channels, the application's session); the call
  // then mostly waits here. What the messages after it touch goes back once
  // they stop coming, not after each one.
  PThread::ReleaseUnusedStack();
  bool deepened = false;
  for (;;) {
    // While our Release Complete waits, its time is looked at more often.
    signallingChannel->SetReadTimeout(PTimeInterval(releasePending ? 100 : 1000));
    PBYTEArray raw;
    const bool received = signallingChannel->ReadPDU(raw);
    if (received) {
      HandleSignalPDU(raw);
      if (releaseReceived)
        break;
      deepened = true;
    }
    else if (deepened && signallingChannel->IsTimedOut()) {
      PThread::ReleaseUnusedStack();
      deepened = false;
    }
    // The deadlines hold also for a peer that never stops sending.
    if (received || signallingChannel->IsTimedOut()) {
      if (HasH245() && !clearing)
        h245->CheckTimers();
      CheckControlTimers();
      PTimeInterval now = PTimer::Tick();
      if (clearing) {
        bool due;
        {
          PWaitAndSignal lock(clearMutex);
          if (now > clearDeadline)
            break;
          due = releasePending && now > releaseDue;
        }
        if (due) {
          PTRACE(2, "H323\tCall " << callToken << ": no end of the session from the remote side in time");
          FinishRelease();
        }
      } else if (originating && !connectReceived && now > answerDeadline)
        ClearCall(EndedByNoAnswer, Q931::NoAnswer);
      else if (forwarded && now > ForwardDeadline())
        ClearCall(EndedByCallForwarded);
      continue;
    }
    if (!clearing) {
      PTRACE(2, "H225\tSignalling connection of " << callToken << " ended without Release Complete");
      clearing = true;
      PWaitAndSignal lock(clearMutex);
      callEndReason = EndedByTransportFail;
      q931Cause = Q931::TemporaryFailure;
    }
    break;
  }
}

bool H323Connection::HandleSignalPDU(const PBYTEArray& raw) {
  H323SignalPDU pdu;
  H323SignalPDU::ReadResult result = pdu.Read(raw);
  if (result == H323SignalPDU::ReadBadQ931) {
    PTRACE(2, "H225\tMalformed Q.931 message of " << raw.size() << " bytes ignored");
    return false;
  }
  const Q931& q931 = pdu.GetQ931();
  Q931::MsgTypes type = q931.GetMessageType();
  PTRACE(3, "H225\tReceived " << pdu);

  if (q931.GetCallReference() != callReference || q931.IsFromDestination() == !originating) {
    if (type == Q931::SetupMsg && !originating) {
      // One call per connection: another Setup here is refused on its own.
      PTRACE(2, "H225\tSecond Setup (call reference " << q931.GetCallReference() << ") on a connection in use");
      H225::CallIdentifier otherId{};
      if (const H225::CallIdentifier* id = pdu.GetCallIdentifier(); id != nullptr && result == H323SignalPDU::ReadOK)
        otherId = *id;
      if (q931.GetCallReference() != callReference)
        H323EndPoint::SendRefusal(*signallingChannel, q931.GetCallReference(), Q931::ResourceUnavailable, otherId);
    } else
      PTRACE(2, "H225\t" << q931.GetMessageTypeName() << " for call reference " << q931.GetCallReference()
                         << " is not for this call; ignored");
    return false;
  }

  if (type == Q931::ReleaseCompleteMsg) {
    HandleReleaseComplete(pdu);
    return true;
  }
  if (type == Q931::StatusEnquiryMsg) {
    HandleStatusEnquiry(pdu);
    return true;
  }
  if (result != H323SignalPDU::ReadOK) {
    PTRACE(2, "H225\t" << q931.GetMessageTypeName() << " without usable H.225.0 contents ignored");
    return false;
  }

  HoldTunnel(true);
  switch (type) {
    case Q931::SetupMsg:
      PTRACE(2, "H225\tRepeated Setup ignored");
      break;
    case Q931::CallProceedingMsg:
    case Q931::ProgressMsg:
      HandleCallProceeding(pdu);
      break;
    case Q931::AlertingMsg:
      HandleAlerting(pdu);
      break;
    case Q931::ConnectMsg:
      HandleConnect(pdu);
      break;
    case Q931::FacilityMsg:
      HandleFacility(pdu);
      break;
    default:
      break;  // Information, Notify, Status: nothing beyond the tunnel
  }
  if (type != Q931::SetupMsg)
    HandleTunnelledH245(pdu);
  HoldTunnel(false);
  FlushTunnel();
  return true;
}

void H323Connection::HandleTunnelledH245(const H323SignalPDU& pdu) {
  const H225::H323_UU_PDU& uu = pdu.GetUUIE().h323_uu_pdu;
  if (!uu.h245Control || uu.h245Control->empty())
    return;
  if (!h245Tunnelling) {
    PTRACE(2, "H225\tTunnelled H.245 without tunnelling agreed; ignored");
    return;
  }
  for (const auto& message : *uu.h245Control)
    h245->HandlePDUs(message.data(), message.size());
}

void H323Connection::HandleStatusEnquiry(const H323SignalPDU&) {
  Q931::CallStates state;
  if (releaseSent || clearing)
    state = Q931::CallState_ReleaseRequest;
  else if (connectSent || connectReceived)
    state = Q931::CallState_Active;
  else if (originating)
    state = Q931::CallState_CallInitiated;
  else
    state = alertingSent ? Q931::CallState_CallReceived : Q931::CallState_IncomingCallProceeding;
  H323SignalPDU status;
  BuildPDU(status, Q931::StatusMsg, H225::H323_MessageBody::Tag::status);
  status.GetQ931().SetCause(Q931::StatusEnquiryResponse);
  status.GetQ931().SetCallState(state);
  WriteSignalPDU(status);
}

void H323Connection::HandleReleaseComplete(const H323SignalPDU& pdu) {
  releaseReceived = true;
  if (clearing.exchange(true))
    return;
  PWaitAndSignal lock(clearMutex);
  Q931::CauseValues cause = pdu.GetQ931().GetCause();
  q931Cause = cause == Q931::ErrorInCauseIE ? Q931::NormalCallClearing : cause;
  callEndReason = forwarded                           ? EndedByCallForwarded
                  : originating && !connectReceived ? EndedByRefusal
                                                    : EndedByRemoteUser;
  PTRACE(3, "H225\tCall " << callToken << " cleared by the remote side, cause " << int(q931Cause));
}

void H323Connection::HandleFacility(const H323SignalPDU& pdu) {
  const H225::H323_MessageBody& body = pdu.GetBody();
  if (body.tag != H225::H323_MessageBody::Tag::facility)
    return;
  if (body.facility.fastStart && originating)
    HandleFastStartAnswer(*body.facility.fastStart);
  if (body.facility.reason == H225::FacilityReason::callForwarded) {
    // Only the called side can send us elsewhere.
    if (!originating || clearing) {
      PTRACE(2, "H225\tFacility callForwarded from the calling side ignored");
      return;
    }
    PTRACE(3, "H225\tCall " << callToken << " forwarded by the remote side");
    OnCallForwarded(body.facility);
    return;
  }
  if (body.facility.reason == H225::FacilityReason::startH245) {
    if (!body.facility.h245Address) {
      PTRACE(2, "H225\tFacility startH245 without an address ignored");
      return;
    }
    if (h245Tunnelling) {
      // The far end wants H.245 on a connection of its own from now on.
      PTRACE(3, "H225\tTunnelling ends: H.245 moves to a separate connection");
      h245Tunnelling = false;
    }
    ConnectH245(*body.facility.h245Address);
  }
}

// ---- Incoming calls ----

void H323Connection::RunIncoming(std::unique_ptr<H323SignalPDU> setupPDU) {
  HoldTunnel(true);
  HandleSetup(*setupPDU);
  // Read only while the Setup is handled.
  setupPDU.reset();
  HoldTunnel(false);
  FlushTunnel();
  // Answered: the call's signalling goes on at the ordinary priority (the
  // answering thread starts raised, see H323EndPoint::OnAccept).
  if (PThread* self = PThread::Current())
    self->SetPriority(PThread::NormalPriority);
  SignallingLoop();
}

void H323Connection::HandleSetup(const H323SignalPDU& pdu) {
  const H225::Setup_UUIE& setup = pdu.GetBody().setup;
  {
    PWaitAndSignal lock(connectionMutex);
    setupTime = PTime();
    remoteVersion = H225::ProtocolVersion(setup.protocolIdentifier);
    // Version 1 has no call identifier: ours stands.
    if (setup.callIdentifier.guid != H225::GloballyUniqueID{})
      callIdentifier = setup.callIdentifier;
    conferenceID = setup.conferenceID;
    remotePartyName = pdu.GetSourceName();
    pdu.GetDestinationE164(calledNumber);
    h245Tunnelling = pdu.GetUUIE().h323_uu_pdu.h245Tunnelling && !endpoint.IsH245TunnellingDisabled();
    earlyMediaAllowed = !setup.mediaWaitForConnect;
  }
  PTRACE(3, "H225\tIncoming call from \"" << remotePartyName << "\" (" << GetRemotePartyAddress() << ", version "
                                          << remoteVersion << ") for \"" << calledNumber << '"');

  if (!OnIncomingSetup(pdu)) {
    ClearCall(EndedByNoAccept, Q931::CallRejected);
    return;
  }
  if (clearing || !RequestAdmission(&pdu, PString(), nullptr))
    return;
  OnBuildLocalCapabilities();
  LimitToAdmittedBandwidth();

  if (!OpenRTPSession()) {
    ClearCall(EndedByLocalBusy, Q931::ResourceUnavailable);
    return;
  }
  if (setup.fastStart && !setup.fastStart->empty()) {
    remoteOfferedFastStart = true;
    SelectFastStartProposals(*setup.fastStart);
  }
  fastStartChosen = fastTransmit.capability || fastReceive.capability;
  if (!fastStartChosen)
    PTRACE(3, "H323\tCall from " << GetRemotePartyAddress() << (remoteOfferedFastStart ? ": no usable Fast Connect proposal" : ": no Fast Connect")
                                  << "; H.245 opens the channels");
  HandleTunnelledH245(pdu);
  if (clearing)
    return;
  if (!h245Tunnelling) {
    if (setup.h245Address)
      ConnectH245(*setup.h245Address);
    else if (!fastStartChosen)
      StartH245Listener();
  }

  AnswerCallResponse response = OnAnswerCall(remotePartyName, pdu);
  SendAnswer(response);
}

void H323Connection::SendAnswer(AnswerCallResponse response) {
  PWaitAndSignal lock(connectionMutex);
  if (clearing)
    return;
  if (response == AnswerCallDenied) {
    ClearCall(EndedByAnswerDenied, Q931::CallRejected);
    return;
  }

  // With early media the channels open before we answer.
  bool answerNow = response == AnswerCallNow;
  bool withFastStart = earlyMediaAllowed && fastStartChosen;
  if (withFastStart && !fastStartAccepted) {
    if (!OpenFastStartChannels()) {
      ClearCall(EndedByCapabilityExchange, Q931::BearerCapNotAvailable);
      return;
    }
  }

  const bool refused = remoteOfferedFastStart && !fastStartChosen;
  if (!alertingSent) {
    // Without Fast Connect the channels wait for H.245, which may start now.
    if (h245Tunnelling && (withFastStart || !fastStartChosen))
      StartControlProcedures();
    H323SignalPDU proceeding;
    BuildPDU(proceeding, Q931::CallProceedingMsg, H225::H323_MessageBody::Tag::callProceeding);
    if (withFastStart)
      BuildFastStartAnswer(proceeding.GetBody().callProceeding.fastStart.emplace());
    proceeding.GetBody().callProceeding.fastConnectRefused = refused;
    AddH245Address(proceeding);
    WriteSignalPDU(proceeding);
    if (withFastStart)
      StartChannels();

    H323SignalPDU alerting;
    BuildPDU(alerting, Q931::AlertingMsg, H225::H323_MessageBody::Tag::alerting);
    if (withFastStart)
      BuildFastStartAnswer(alerting.GetBody().alerting.fastStart.emplace());
    alerting.GetBody().alerting.fastConnectRefused = refused;
    AddH245Address(alerting);
    WriteSignalPDU(alerting);
    alertingSent = true;
  }

  if (!answerNow) {
    answerPending = true;
    return;
  }
  answerPending = false;
  if (fastStartChosen && !fastStartAccepted && !OpenFastStartChannels()) {
    ClearCall(EndedByCapabilityExchange, Q931::BearerCapNotAvailable);
    return;
  }
  if (h245Tunnelling)
    StartControlProcedures();
  H323SignalPDU connect;
  BuildPDU(connect, Q931::ConnectMsg, H225::H323_MessageBody::Tag::connect);
  if (fastStartChosen)
    BuildFastStartAnswer(connect.GetBody().connect.fastStart.emplace());
  connect.GetBody().connect.fastConnectRefused = refused;
  AddH245Address(connect);
  connect.GetQ931().SetDisplayName(endpoint.GetLocalUserName());
  WriteSignalPDU(connect);
  connectSent = true;
  connectedTime = PTime();
  if (fastStartChosen)
    StartChannels();
  CheckEstablished();
}

void H323Connection::AnsweringCall(AnswerCallResponse response) {
  if (!answerPending || response == AnswerCallPending)
    return;
  HoldTunnel(true);
  SendAnswer(response);
  HoldTunnel(false);
  FlushTunnel();
}

void H323Connection::StartControlProcedures() {
  // Once per call, and not once the session is ending.
  if (h245->HasSentEndSession() || h245ProceduresStarted.exchange(true))
    return;
  SetMediaDeadline(endpoint.GetCapabilityExchangeTimeout());
  h245->StartProcedures();
}

bool H323Connection::OpenRTPSession() {
  PWaitAndSignal lock(connectionMutex);
  if (rtpSession != nullptr)
    return true;
  auto session = std::make_unique<RTP_UDP>(1);
  PIPSocket::Address local = BindAddress();
  PString cname = endpoint.GetLocalUserName() + "@" + OurAddress(local).AsString();
  if (!session->Open(local, endpoint.GetRtpIpPorts(), endpoint.GetRtpIpTypeofService(), cname)) {
    PTRACE(1, "H323\tCannot open an RTP session for " << callToken);
    return false;
  }
  rtpSession = std::move(session);
  return true;
}

void H323Connection::SelectFastStartProposals(const H225::OctetStrings& proposals) {
  struct Proposal {
    H245::OpenLogicalChannel olc;
    const H245::AudioCapability* audio;
  };
  std::vector<Proposal> transmit;  // the caller receives: reverse parameters
  std::vector<Proposal> receive;   // the caller sends: forward parameters
  std::vector<H245::OpenLogicalChannel> decoded(std::min(proposals.size(), MaxProposals));
  for (size_t i = 0; i < decoded.size(); i++) {
    H245::OpenLogicalChannel& olc = decoded[i];
    if (!H245::Decode(proposals[i].data(), proposals[i].size(), olc)) {
      PTRACE(2, "H323\tFast Connect proposal " << i << " does not decode; skipped");
      continue;
    }
    if (olc.reverseLogicalChannelParameters) {
      const auto& reverse = *olc.reverseLogicalChannelParameters;
      if (reverse.dataType.tag == H245::DataType::Tag::audioData && reverse.multiplexParameters) {
        const auto* h2250 = H2250Of(*reverse.multiplexParameters);
        if (h2250 != nullptr && h2250->sessionID == 1 && h2250->mediaChannel)
          transmit.push_back({olc, &reverse.dataType.audioData});
      }
    } else if (olc.forwardLogicalChannelParameters.dataType.tag == H245::DataType::Tag::audioData) {
      const auto* h2250 = H2250Of(olc.forwardLogicalChannelParameters.multiplexParameters);
      if (h2250 != nullptr && h2250->sessionID == 1)
        receive.push_back({olc, &olc.forwardLogicalChannelParameters.dataType.audioData});
    }
  }

  // Our preference order decides; the receive side keeps to the codec we
  // send when the caller offers it, as many endpoints cannot mix them.
  auto choose = [this](std::vector<Proposal>& list, FastStartChoice& choice, const H323Capability* prefer) {
    for (int pass = prefer != nullptr ? 0 : 1; pass < 2 && !choice.capability; pass++) {
      for (PINDEX c = 0; c < localCapabilities.GetSize() && !choice.capability; c++) {
        H323Capability& capability = localCapabilities[c];
        if (capability.GetMainType() != H323Capability::e_Audio || !capability.HasCodec())
          continue;
        if (pass == 0 && (prefer == nullptr || !(capability.GetFormatName() == prefer->GetFormatName())))
          continue;
        auto& audio = static_cast<H323AudioCapability&>(capability);
        for (auto& proposal : list) {
          unsigned frames;
          if (audio.IsMatch(*proposal.audio, frames)) {
            choice.capability.reset(capability.Clone());
            choice.proposal = proposal.olc;
            choice.frames = frames;
            break;
          }
        }
      }
    }
  };
  choose(transmit, fastTransmit, nullptr);
  choose(receive, fastReceive, fastTransmit.capability.get());

  PIPSocket::Address ip;
  WORD port;
  if (fastTransmit.capability) {
    const auto& h2250 = *H2250Of(*fastTransmit.proposal.reverseLogicalChannelParameters->multiplexParameters);
    if (!FromH245(h2250.mediaChannel, ip, port) || !rtpSession->SetRemoteSocketInfo(ip, port, true)) {
      PTRACE(2, "H323\tFast Connect proposal without a usable media address");
      fastTransmit.capability.reset();
    } else {
      if (FromH245(h2250.mediaControlChannel, ip, port))
        rtpSession->SetRemoteSocketInfo(ip, port, false);
      fastTransmit.payloadType = h2250.dynamicRTPPayloadType ? *h2250.dynamicRTPPayloadType
                                                              : fastTransmit.capability->GetPayloadType();
      auto& audio = static_cast<H323AudioCapability&>(*fastTransmit.capability);
      fastTransmit.frames = std::min(fastTransmit.frames, audio.GetTxFramesInPacket());
    }
  }
  if (fastReceive.capability) {
    const auto& h2250 = *H2250Of(fastReceive.proposal.forwardLogicalChannelParameters.multiplexParameters);
    if (FromH245(h2250.mediaControlChannel, ip, port))
      rtpSession->SetRemoteSocketInfo(ip, port, false);
    else if (!fastTransmit.capability) {
      // Without any address of the caller's media we would not know whom to listen to.
      rtpSession->SetRemoteSocketInfo(signallingChannel->GetRemoteAddress(), 0, false);
    }
    fastReceive.payloadType = h2250.dynamicRTPPayloadType ? *h2250.dynamicRTPPayloadType
                                                           : fastReceive.capability->GetPayloadType();
  }
  PTRACE(3, "H323\tFast Connect: transmit "
                << (fastTransmit.capability ? fastTransmit.capability->GetFormatName() : PString("none")) << ", receive "
                << (fastReceive.capability ? fastReceive.capability->GetFormatName() : PString("none")));
}

bool H323Connection::OpenFastStartChannels() {
  PWaitAndSignal lock(connectionMutex);
  if (fastStartAccepted)
    return true;
  if (clearing)
    return false;  // no channel opens for a call that is ending
  auto open = [&](FastStartChoice& choice, H323Channel::Directions direction) {
    if (!choice.capability)
      return;
    auto channel = MakeChannel(*choice.capability, direction, choice.proposal.forwardLogicalChannelNumber,
                               choice.payloadType, choice.frames);
    if (channel != nullptr)
      channels.push_back(std::move(channel));
    else
      choice.capability.reset();
  };
  open(fastTransmit, H323Channel::IsTransmitter);
  open(fastReceive, H323Channel::IsReceiver);
  fastStartAccepted = !channels.empty();
  return fastStartAccepted;
}

void H323Connection::BuildFastStartAnswer(H225::OctetStrings& answer) const {
  answer.clear();
  if (rtpSession == nullptr)
    return;
  H245::TransportAddress media = OurMediaAddress(false);
  H245::TransportAddress control = OurMediaAddress(true);
  if (fastReceive.capability) {
    H245::OpenLogicalChannel olc = fastReceive.proposal;
    auto& h2250 = olc.forwardLogicalChannelParameters.multiplexParameters.h2250LogicalChannelParameters;
    h2250.mediaChannel = media;
    h2250.mediaControlChannel = control;
    std::vector<uint8_t> encoded;
    if (H245::Encode(olc, encoded))
      answer.push_back(encoded);
  }
  if (fastTransmit.capability) {
    H245::OpenLogicalChannel olc = fastTransmit.proposal;
    auto& reverse = *olc.reverseLogicalChannelParameters;
    static_cast<const H323AudioCapability&>(*fastTransmit.capability)
        .OnSendingPDU(reverse.dataType.audioData, fastTransmit.frames);
    reverse.multiplexParameters->h2250LogicalChannelParameters.mediaControlChannel = control;
    std::vector<uint8_t> encoded;
    if (H245::Encode(olc, encoded))
      answer.push_back(encoded);
  }
}

void H323Connection::StartChannels() {
  PWaitAndSignal lock(connectionMutex);
  if (channelsStarted)
    return;
  channelsStarted = true;
  for (auto& channel : channels)
    channel->Start();
}

void H323Connection::CheckEstablished() {
  if (established || !channelsStarted || !(connectSent || connectReceived) || clearing)
    return;
  if (established.exchange(true))
    return;
  PTRACE(3, "H323\tCall " << callToken << " established");
  OnEstablished();
}

// ---- Outgoing calls ----

void H323Connection::BuildFastStartProposals(H225::OctetStrings& proposals) {
  proposals.clear();
  ourProposals.clear();
  H245::TransportAddress media = OurMediaAddress(false);
  H245::TransportAddress control = OurMediaAddress(true);
  uint16_t number = 1;
  for (PINDEX c = 0; c < localCapabilities.GetSize(); c++) {
    H323Capability& capability = localCapabilities[c];
    if (capability.GetMainType() != H323Capability::e_Audio || !capability.HasCodec())
      continue;
    auto& audio = static_cast<H323AudioCapability&>(capability);

    // We receive: the far end sends on the reverse channel.
    H245::OpenLogicalChannel rx;
    rx.forwardLogicalChannelNumber = number++;
    rx.forwardLogicalChannelParameters.dataType.tag = H245::DataType::Tag::nullData;
    rx.forwardLogicalChannelParameters.multiplexParameters.tag = H245::MultiplexParameters::Tag::none;
    auto& reverse = rx.reverseLogicalChannelParameters.emplace();
    reverse.dataType.tag = H245::DataType::Tag::audioData;
    audio.OnSendingPDU(reverse.dataType.audioData, audio.GetRxFramesInPacket());
    auto& rxParams = reverse.multiplexParameters.emplace().h2250LogicalChannelParameters;
    reverse.multiplexParameters->tag = H245::MultiplexParameters::Tag::h2250LogicalChannelParameters;
    rxParams.sessionID = 1;
    rxParams.mediaChannel = media;
    rxParams.mediaControlChannel = control;

    // We send.
    H245::OpenLogicalChannel tx;
    tx.forwardLogicalChannelNumber = number++;
    tx.forwardLogicalChannelParameters.dataType.tag = H245::DataType::Tag::audioData;
    audio.OnSendingPDU(tx.forwardLogicalChannelParameters.dataType.audioData, audio.GetTxFramesInPacket());
    tx.forwardLogicalChannelParameters.multiplexParameters.tag =
        H245::MultiplexParameters::Tag::h2250LogicalChannelParameters;
    auto& txParams = tx.forwardLogicalChannelParameters.multiplexParameters.h2250LogicalChannelParameters;
    txParams.sessionID = 1;
    txParams.mediaControlChannel = control;

    for (auto* olc : {&rx, &tx}) {
      std::vector<uint8_t> encoded;
      if (H245::Encode(*olc, encoded)) {
        proposals.push_back(encoded);
        ourProposals.push_back(*olc);
      }
    }
  }

  // Video beside the audio, in a session of its own, receiving and sending.
  for (PINDEX c = 0; c < localCapabilities.GetSize(); c++) {
    if (localCapabilities[c].GetMainType() != H323Capability::e_Video)
      continue;
    const auto& video = static_cast<const H323VideoCapability&>(localCapabilities[c]);
    H245::OpenLogicalChannel rx;
    rx.forwardLogicalChannelNumber = number++;
    rx.forwardLogicalChannelParameters.dataType.tag = H245::DataType::Tag::nullData;
    rx.forwardLogicalChannelParameters.multiplexParameters.tag = H245::MultiplexParameters::Tag::none;
    auto& reverse = rx.reverseLogicalChannelParameters.emplace();
    reverse.dataType.tag = H245::DataType::Tag::videoData;
    video.OnSendingPDU(reverse.dataType.videoData);
    reverse.multiplexParameters.emplace().tag = H245::MultiplexParameters::Tag::h2250LogicalChannelParameters;
    auto& rxParams = reverse.multiplexParameters->h2250LogicalChannelParameters;
    rxParams.sessionID = 2;
    rxParams.mediaChannel = media;
    rxParams.mediaControlChannel = control;
    H245::OpenLogicalChannel tx;
    tx.forwardLogicalChannelNumber = number++;
    tx.forwardLogicalChannelParameters.dataType.tag = H245::DataType::Tag::videoData;
    video.OnSendingPDU(tx.forwardLogicalChannelParameters.dataType.videoData);
    tx.forwardLogicalChannelParameters.multiplexParameters.tag =
        H245::MultiplexParameters::Tag::h2250LogicalChannelParameters;
    tx.forwardLogicalChannelParameters.multiplexParameters.h2250LogicalChannelParameters.sessionID = 2;
    tx.forwardLogicalChannelParameters.multiplexParameters.h2250LogicalChannelParameters.mediaControlChannel = control;
    for (auto* olc : {&rx, &tx}) {
      std::vector<uint8_t> encoded;
      if (H245::Encode(*olc, encoded)) {
        proposals.push_back(encoded);
        ourProposals.push_back(*olc);
        PWaitAndSignal lock(connectionMutex);
        videoOutcome = "proposed";
      }
    }
  }
}

void H323Connection::HandleFastStartAnswer(const H225::OctetStrings& answer) {
  {
    PWaitAndSignal lock(connectionMutex);
    // Once channels opened by H.245, Fast Connect is over.
    if (fastStartAccepted || fastStartRefused || answer.empty() || rtpSession == nullptr)
      return;
    PIPSocket::Address ip;
    WORD port;
    for (size_t i = 0; i < answer.size() && i < MaxProposals; i++) {
      H245::OpenLogicalChannel olc;
      if (!H245::Decode(answer[i].data(), answer[i].size(), olc))
        continue;
      if (olc.forwardLogicalChannelParameters.dataType.tag == H245::DataType::Tag::videoData ||
          (olc.reverseLogicalChannelParameters &&
           olc.reverseLogicalChannelParameters->dataType.tag == H245::DataType::Tag::videoData)) {
        videoOutcome = "answered";  // nothing of ours opens for it
        continue;
      }
      unsigned frames;
      if (olc.reverseLogicalChannelParameters) {
        // The far end sends to us.
        const auto& reverse = *olc.reverseLogicalChannelParameters;
        if (fastReceive.capability || reverse.dataType.tag != H245::DataType::Tag::audioData)
          continue;
        H323AudioCapability* capability = localCapabilities.FindAudioCapability(reverse.dataType.audioData, frames);
        if (capability == nullptr || !capability->HasCodec())
          continue;
        fastReceive.capability.reset(capability->Clone());
        fastReceive.proposal = olc;
        fastReceive.frames = frames;
        fastReceive.payloadType = capability->GetPayloadType();
        if (reverse.multiplexParameters) {
          if (const auto* h2250 = H2250Of(*reverse.multiplexParameters)) {
            if (FromH245(h2250->mediaControlChannel, ip, port))
              rtpSession->SetRemoteSocketInfo(ip, port, false);
            if (h2250->dynamicRTPPayloadType)
              fastReceive.payloadType = *h2250->dynamicRTPPayloadType;
          }
        }
      } else if (olc.forwardLogicalChannelParameters.dataType.tag == H245::DataType::Tag::audioData) {
        // We send to the far end.
        if (fastTransmit.capability)
          continue;
        H323AudioCapability* capability =
            localCapabilities.FindAudioCapability(olc.forwardLogicalChannelParameters.dataType.audioData, frames);
        const auto* h2250 = H2250Of(olc.forwardLogicalChannelParameters.multiplexParameters);
        if (capability == nullptr || !capability->HasCodec() || h2250 == nullptr ||
            !FromH245(h2250->mediaChannel, ip, port) || !rtpSession->SetRemoteSocketInfo(ip, port, true))
          continue;
        if (FromH245(h2250->mediaControlChannel, ip, port))
          rtpSession->SetRemoteSocketInfo(ip, port, false);
        fastTransmit.capability.reset(capability->Clone());
        fastTransmit.proposal = olc;
        fastTransmit.frames = std::min(frames, capability->GetTxFramesInPacket());
        fastTransmit.payloadType =
            h2250->dynamicRTPPayloadType ? *h2250->dynamicRTPPayloadType : capability->GetPayloadType();
      }
    }
    if (!fastTransmit.capability && !fastReceive.capability) {
      PTRACE(2, "H323\tFast Connect answer with nothing we proposed");
      return;
    }
  }
  if (OpenFastStartChannels())
    StartChannels();
}

void H323Connection::HandleCallProceeding(const H323SignalPDU& pdu) {
  if (!originating)
    return;
  {
    PWaitAndSignal lock(connectionMutex);
    if (remoteVersion == 0) {
      remoteVersion = pdu.GetProtocolVersion();
      h245Tunnelling = pdu.GetUUIE().h323_uu_pdu.h245Tunnelling && !endpoint.IsH245TunnellingDisabled();
    }
  }
  const std::optional<H225::OctetStrings>* fastStart = pdu.GetFastStart();
  if (fastStart != nullptr && *fastStart)
    HandleFastStartAnswer(**fastStart);
  if (pdu.IsFastConnectRefused() && !fastStartAccepted)
    fastStartRefused = true;
  HandleH245Address(pdu);
  // Without Fast Connect, tunnelled H.245 can start with the first answer.
  if (h245Tunnelling && (!fastStartProposed || fastStartRefused))
    StartControlProcedures();
  OnControlProgress();
}

void H323Connection::HandleAlerting(const H323SignalPDU& pdu) { HandleCallProceeding(pdu); }

void H323Connection::HandleConnect(const H323SignalPDU& pdu) {
  if (!originating || connectReceived)
    return;
  HandleCallProceeding(pdu);
  {
    PWaitAndSignal lock(connectionMutex);
    connectReceived = true;
    connectedTime = PTime();
    PString name = pdu.GetQ931().GetDisplayName();
    if (!name.IsEmpty())
      remotePartyName = name;
  }
  if (!fastStartAccepted) {
    fastStartRefused = true;
    PTRACE(3, "H323\tConnected without Fast Connect channels; H.245 opens them");
  }
  bool route;
  {
    PWaitAndSignal lock(controlMutex);
    route = controlThread != nullptr;
  }
  if (!h245Tunnelling && !route) {
    if (endpoint.GetSeparateH245Mode() == H323EndPoint::H245ByFacility)
      SendStartH245Facility();
    else
      SetMediaDeadline(endpoint.GetH245ConnectTimeout());  // the far end may still ask for H.245
  }
  if (h245Tunnelling)
    StartControlProcedures();
  OnControlProgress();
  CheckEstablished();
}

void H323Connection::RunOutgoing(const H323TransportAddress& remote, const PString& number) {
  {
    PWaitAndSignal lock(connectionMutex);
    calledNumber = number;
    setupTime = PTime();
  }
  // A gatekeeper may tell where the call goes.
  H323TransportAddress target = remote;
  if (!RequestAdmission(nullptr, number, &target))
    return;
  PIPSocket::Address ip;
  WORD port;
  if (!target.GetIpAndPort(ip, port, H323EndPoint::DefaultSignalPort) || ip.IsAny() || port == 0) {
    PTRACE(1, "H323\tCannot call \"" << target << "\": no such address");
    ClearCall(EndedByConnectFail, Q931::NoRouteToDestination);
    return;
  }
  if (!signallingChannel->Connect(ip, port, PTimeInterval(0, 10))) {
    PTRACE(2, "H323\tCannot reach " << target);
    ClearCall(EndedByConnectFail, Q931::NoRouteToDestination);
    return;
  }
  if (clearing)
    return;
  OnBuildLocalCapabilities();
  LimitToAdmittedBandwidth();
  if (!OpenRTPSession()) {
    ClearCall(EndedByLocalBusy, Q931::ResourceUnavailable);
    return;
  }

  H323SignalPDU setupPDU;
  BuildPDU(setupPDU, Q931::SetupMsg, H225::H323_MessageBody::Tag::setup);
  Q931& q931 = setupPDU.GetQ931();
  PString localName = endpoint.GetLocalUserName();
  q931.SetDisplayName(localName);
  if (IsDialledDigits(localName))
    q931.SetCallingPartyNumber(localName);
  if (!number.IsEmpty())
    q931.SetCalledPartyNumber(number);

  H225::Setup_UUIE& setup = setupPDU.GetBody().setup;
  H225::AliasAddresses sources;
  for (const PString& alias : endpoint.GetAliasNames()) {
    sources.push_back(H225::AliasAddress::H323ID(alias.AsUCS2()));
    if (IsDialledDigits(alias))
      sources.push_back(H225::AliasAddress::DialledDigits(alias.str()));
  }
  if (!sources.empty())
    setup.sourceAddress = sources;
  SetEndpointType(setup.sourceInfo);
  if (!number.IsEmpty()) {
    H225::AliasAddresses destination;
    if (IsDialledDigits(number))
      destination.push_back(H225::AliasAddress::DialledDigits(number.str()));
    else
      destination.push_back(H225::AliasAddress::H323ID(number.AsUCS2()));
    setup.destinationAddress = destination;
  }
  setup.destCallSignalAddress = ToH225Address(ip, port);
  setup.sourceCallSignalAddress = OurSignalAddress(signallingChannel->GetLocalPort());
  setup.activeMC = false;
  setup.conferenceID = conferenceID;
  setup.conferenceGoal = H225::ConferenceGoal::create;
  setup.callType = H225::CallType::pointToPoint;
  setup.mediaWaitForConnect = false;
  setup.canOverlapSend = false;
  if (!endpoint.IsFastStartDisabled()) {
    BuildFastStartProposals(setup.fastStart.emplace());
    fastStartProposed = !setup.fastStart->empty();
  }
  if (endpoint.IsH245TunnellingDisabled() && endpoint.GetSeparateH245Mode() == H323EndPoint::H245AddressInSetup) {
    StartH245Listener();
    AddH245Address(setupPDU);
  }
  if (!WriteSignalPDU(setupPDU)) {
    ClearCall(EndedByTransportFail, Q931::TemporaryFailure);
    return;
  }
  SignallingLoop();
}

// ---- User input ----

namespace {

// The tone as reported, or '\0' when it is no DTMF.
char NormalTone(char tone) {
  if (RFC2833::ToEvent(tone) < 0)
    return '\0';
  return (tone >= 'a' && tone <= 'd') ? char(tone - 'a' + 'A') : tone;
}

}  // namespace

void H323Connection::ReportUserInput(const PString& tones, UserInputSources source) {
  PString report;
  {
    PWaitAndSignal lock(inputMutex);
    const PTimeInterval now = PTimer::Tick();
    const PTimeInterval window(UserInputDuplicateWindowMs);
    std::erase_if(recentInput, [&](const RecentInput& r) { return now - r.at > window; });
    for (PINDEX i = 0; i < tones.GetLength(); i++) {
      char tone = tones[i];
      // The same press sent two ways at once (H.245 and RTP, or in-band too).
      if (std::any_of(recentInput.begin(), recentInput.end(),
                      [&](const RecentInput& r) { return r.tone == tone && r.source != source; })) {
        PTRACE(4, "H323\tUser input '" << tone << "' already came another way; dropped");
        continue;
      }
      // One entry per tone and way, so that a long string costs no more per digit.
      auto same = std::find_if(recentInput.begin(), recentInput.end(),
                               [&](const RecentInput& r) { return r.tone == tone && r.source == source; });
      if (same != recentInput.end())
        same->at = now;
      else
        recentInput.push_back({tone, source, now});
      report += tone;
    }
  }
  if (!report.IsEmpty())
    OnCallerInputFrom(report, source);
}

void H323Connection::ReportUserInputTone(char tone, UserInputSources source, const char* way, unsigned durationMs) {
  char normal = NormalTone(tone);
  if (normal == '\0') {
    PTRACE(2, "H323\t" << way << ' ' << int(tone) << " is no DTMF; ignored");
    return;
  }
  PTRACE(3, "H323\t" << way << " '" << normal << "' (" << durationMs << " ms) on " << callToken);
  ReportUserInput(PString(normal), source);
}

void H323Connection::OnUserInputTone(char tone, unsigned durationMs, unsigned, DWORD) {
  ReportUserInputTone(tone, InputFromRFC2833, "Telephone-event", durationMs);
}

void H323Connection::OnUserInputSignal(char tone, unsigned durationMs) {
  ReportUserInputTone(tone, InputFromH245Signal, "User input signal", durationMs);
}

void H323Connection::OnUserInputInBand(char tone) { ReportUserInputTone(tone, InputFromInBand, "In-band tone", 0); }

void H323Connection::OnUserInputString(const PString& value) {
  PString tones;
  for (PINDEX i = 0; i < value.GetLength(); i++)
    if (char c = NormalTone(value[i]); c != '\0')
      tones += c;
  if (tones.GetLength() != value.GetLength())
    PTRACE(2, "H323\tUser input \"" << value << "\" had characters that are no DTMF; kept \"" << tones << '"');
  if (!tones.IsEmpty())
    ReportUserInput(tones, InputFromH245String);
}

H323Connection::SendUserInputModes H323Connection::ChooseUserInputMode(char tone) const {
  if (!h245->HasReceivedCapabilities())
    return sendUserInputMode;  // nothing told us otherwise
  const H323Capabilities remote = h245->GetRemoteCapabilities();
  auto has = [&](H323_UserInputCapability::SubTypes type) {
    return remote.FindCapability(H323Capability::e_UserInput, type) != nullptr;
  };
  auto supported = [&](SendUserInputModes mode) {
    switch (mode) {
      case SendUserInputAsString:
        return has(H323_UserInputCapability::BasicString);
      case SendUserInputAsIA5String:
        return has(H323_UserInputCapability::IA5String);
      case SendUserInputAsGeneralString:
        return has(H323_UserInputCapability::GeneralString);
      case SendUserInputAsTone:
        return has(tone == '!' ? H323_UserInputCapability::HookFlashH245 : H323_UserInputCapability::SignalToneH245);
      case SendUserInputAsRFC2833:
        return has(H323_UserInputCapability::SignalToneRFC2833);
      default:
        return false;
    }
  };
  if (supported(sendUserInputMode))
    return sendUserInputMode;
  for (SendUserInputModes mode : {SendUserInputAsTone, SendUserInputAsRFC2833, SendUserInputAsString,
                                  SendUserInputAsIA5String, SendUserInputAsGeneralString})
    if (supported(mode)) {
      PTRACE(3, "H323\tThe remote side takes no user input the way set; sending another way (" << int(mode) << ')');
      return mode;
    }
  return sendUserInputMode;
}

bool H323Connection::SendUserInputTone(char tone, unsigned durationMs) {
  if (!established || clearing)
    return false;
  SendUserInputModes mode = ChooseUserInputMode(tone);
  if (mode == SendUserInputAsRFC2833) {
    PWaitAndSignal lock(connectionMutex);
    for (auto& channel : channels) {
      if (channel->GetDirection() != H323Channel::IsTransmitter)
        continue;
      auto& rtp = static_cast<H323_RTPChannel&>(*channel);
      unsigned remoteEvents = h245->GetRemoteTelephoneEventPayloadType();
      if (remoteEvents <= RTP_DataFrame::MaxPayloadType)
        rtp.SetTelephoneEventPayloadType(remoteEvents);
      return rtp.GetRFC2833Sender().SendTone(tone, durationMs);
    }
    return false;
  }
  if (!HasH245())
    return false;
  if (mode != SendUserInputAsTone)
    return h245->SendUserInputString(PString(tone));
  return h245->SendUserInputTone(tone, durationMs);
}

bool H323Connection::SendUserInput(const PString& value) {
  SendUserInputModes mode = value.IsEmpty() ? sendUserInputMode : ChooseUserInputMode(value[0]);
  if (mode != SendUserInputAsTone && mode != SendUserInputAsRFC2833)
    return established && !clearing && HasH245() && h245->SendUserInputString(value);
  bool ok = !value.IsEmpty();
  for (PINDEX i = 0; i < value.GetLength(); i++)
    ok = SendUserInputTone(value[i], 100) && ok;
  return ok;
}

// ---- Logical channels over H.245 ----

std::unique_ptr<H323_RTPChannel> H323Connection::MakeChannel(const H323Capability& capability,
                                                             H323Channel::Directions direction, unsigned number,
                                                             unsigned payloadType, unsigned frames) {
  auto channel = std::make_unique<H323_RTPChannel>(*this, capability, direction, *rtpSession, number);
  channel->SetPayloadType(payloadType);
  if (direction == H323Channel::IsTransmitter) {
    channel->SetTxFramesInPacket(frames);
    unsigned remoteEvents = h245->GetRemoteTelephoneEventPayloadType();
    channel->SetTelephoneEventPayloadType(remoteEvents <= RTP_DataFrame::MaxPayloadType ? remoteEvents
                                                                                         : RFC2833::DefaultPayloadType);
  } else {
    H323Capability* events =
        localCapabilities.FindCapability(H323Capability::e_UserInput, H323_UserInputCapability::SignalToneRFC2833);
    channel->SetTelephoneEventPayloadType(events != nullptr ? events->GetPayloadType()
                                                            : unsigned(RTP_DataFrame::IllegalPayloadType));
  }
  if (!channel->Open())
    return nullptr;
  return channel;
}

void H323Connection::StartChannel(H323Channel& channel) {
  channel.Start();
  bool transmit = false, receive = false;
  for (const auto& c : channels)
    (c->GetDirection() == H323Channel::IsTransmitter ? transmit : receive) = true;
  if (transmit && receive)
    channelsStarted = true;
}

void H323Connection::OnControlProgress() {
  CheckEstablished();
  if (clearing || !NeedsH245Channels() || !h245->IsCapabilityExchangeDone() || !h245->IsMasterSlaveDone())
    return;
  // Our Fast Connect proposals may still be answered until the far end says no.
  if (originating && fastStartProposed && !fastStartRefused)
    return;
  OpenTransmitChannel();
  OpenVideoChannel();
}

PString H323Connection::GetVideoOutcome() const {
  PWaitAndSignal lock(connectionMutex);
  if (videoOutcome == "proposed" && fastStartProposed && (fastStartAccepted || connectReceived))
    return "not answered";
  return videoOutcome;
}

void H323Connection::OpenVideoChannel() {
  H245::OpenLogicalChannel olc;
  {
    PWaitAndSignal lock(connectionMutex);
    if (clearing || videoChannelNumber != 0 || rtpSession == nullptr)
      return;
    const H323VideoCapability* video = nullptr;
    for (PINDEX c = 0; c < localCapabilities.GetSize() && video == nullptr; c++)
      if (localCapabilities[c].GetMainType() == H323Capability::e_Video)
        video = static_cast<const H323VideoCapability*>(&localCapabilities[c]);
    if (video == nullptr)
      return;
    videoChannelNumber = nextChannelNumber++;
    videoOutcome = "proposed";
    olc.forwardLogicalChannelNumber = uint16_t(videoChannelNumber);
    auto& forward = olc.forwardLogicalChannelParameters;
    forward.dataType.tag = H245::DataType::Tag::videoData;
    video->OnSendingPDU(forward.dataType.videoData);
    forward.multiplexParameters.tag = H245::MultiplexParameters::Tag::h2250LogicalChannelParameters;
    auto& h2250 = forward.multiplexParameters.h2250LogicalChannelParameters;
    h2250.sessionID = 2;
    h2250.mediaControlChannel = OurMediaAddress(true);
    h2250.dynamicRTPPayloadType = 97;
  }
  PTRACE(3, "H323\tOpening video channel " << olc.forwardLogicalChannelNumber << " beside the audio");
  h245->OpenLogicalChannel(olc);
}

void H323Connection::OpenTransmitChannel() {
  H245::OpenLogicalChannel olc;
  bool found = false;
  {
    PWaitAndSignal lock(connectionMutex);
    if (clearing || pendingTransmit || rtpSession == nullptr)
      return;
    for (const auto& channel : channels)
      if (channel->GetDirection() == H323Channel::IsTransmitter)
        return;
    const H323Capabilities remote = h245->GetRemoteCapabilities();
    // Ours in our order, the first the remote side can receive.
    H323AudioCapability* chosen = nullptr;
    unsigned frames = 0;
    for (PINDEX c = 0; c < localCapabilities.GetSize() && chosen == nullptr; c++) {
      H323Capability& capability = localCapabilities[c];
      if (capability.GetMainType() != H323Capability::e_Audio || !capability.HasCodec() ||
          std::find(refusedTransmit.begin(), refusedTransmit.end(), capability.GetFormatName()) != refusedTransmit.end())
        continue;
      for (PINDEX r = 0; r < remote.GetSize(); r++) {
        const H323Capability& theirs = remote[r];
        if (theirs.GetMainType() != H323Capability::e_Audio || theirs.GetFormatName() != capability.GetFormatName() ||
            theirs.GetCapabilityDirection() == H323Capability::e_Transmit)
          continue;
        chosen = &static_cast<H323AudioCapability&>(capability);
        frames = std::min(chosen->GetTxFramesInPacket(), static_cast<const H323AudioCapability&>(theirs).GetRxFramesInPacket());
        break;
      }
    }
    found = chosen != nullptr;
    if (found) {
      pendingTransmit.reset(chosen->Clone());
      static_cast<H323AudioCapability&>(*pendingTransmit).SetTxFramesInPacket(std::max(frames, 1u));
      pendingTransmitNumber = nextChannelNumber++;
      olc.forwardLogicalChannelNumber = uint16_t(pendingTransmitNumber);
      auto& forward = olc.forwardLogicalChannelParameters;
      forward.dataType.tag = H245::DataType::Tag::audioData;
      chosen->OnSendingPDU(forward.dataType.audioData, std::max(frames, 1u));
      forward.multiplexParameters.tag = H245::MultiplexParameters::Tag::h2250LogicalChannelParameters;
      auto& h2250 = forward.multiplexParameters.h2250LogicalChannelParameters;
      h2250.sessionID = 1;
      h2250.mediaControlChannel = OurMediaAddress(true);
      h2250.silenceSuppression = false;
      // Codecs without a static payload type take one of the dynamic range.
      if (chosen->GetPayloadType() > RTP_DataFrame::MaxPayloadType)
        h2250.dynamicRTPPayloadType = 96;
    }
  }
  if (!found) {
    PTRACE(2, "H323\tCall " << callToken << ": the remote side can receive none of our codecs");
    ClearCall(EndedByCapabilityExchange, Q931::IncompatibleDestination);
    return;
  }
  PTRACE(3, "H323\tOpening transmit channel " << olc.forwardLogicalChannelNumber << " ("
                                              << pendingTransmit->GetFormatName() << ')');
  h245->OpenLogicalChannel(olc);
}

void H323Connection::OnOpenLogicalChannelAck(const H245::OpenLogicalChannelAck& ack) {
  bool failed = false;
  unsigned number = ack.forwardLogicalChannelNumber;
  {
    PWaitAndSignal lock(connectionMutex);
    failed = videoChannelNumber != 0 && number == videoChannelNumber;
    if (failed)
      videoOutcome = "accepted";
  }
  if (failed) {
    h245->CloseLogicalChannel(number);  // we have no video to send on it
    return;
  }
  {
    PWaitAndSignal lock(connectionMutex);
    if (!pendingTransmit || number != pendingTransmitNumber || clearing)
      return;
    std::unique_ptr<H323Capability> capability = std::move(pendingTransmit);
    PIPSocket::Address ip;
    WORD port;
    const auto& params = ack.forwardMultiplexAckParameters;
    if (!params || !FromH245(params->mediaChannel, ip, port) || !rtpSession->SetRemoteSocketInfo(ip, port, true)) {
      PTRACE(2, "H245\tAck of logical channel " << number << " without a usable media address");
      failed = true;
    } else {
      if (FromH245(params->mediaControlChannel, ip, port))
        rtpSession->SetRemoteSocketInfo(ip, port, false);
      unsigned payloadType = params->dynamicRTPPayloadType ? *params->dynamicRTPPayloadType : capability->GetPayloadType();
      unsigned frames = static_cast<H323AudioCapability&>(*capability).GetTxFramesInPacket();
      auto channel = MakeChannel(*capability, H323Channel::IsTransmitter, number, payloadType, frames);
      if (channel == nullptr)
        failed = true;
      else {
        channels.push_back(std::move(channel));
        StartChannel(*channels.back());
      }
    }
  }
  if (failed) {
    h245->CloseLogicalChannel(number);
    return;
  }
  CheckEstablished();
}

void H323Connection::OnOpenLogicalChannelReject(unsigned number, H245::OpenLogicalChannelRejectCause cause) {
  {
    PWaitAndSignal lock(connectionMutex);
    if (videoChannelNumber != 0 && number == videoChannelNumber) {
      PTRACE(3, "H245\tVideo channel " << number << " refused, cause " << unsigned(cause));
      videoOutcome = PString::Printf("refused, cause %u", unsigned(cause));
      return;
    }
    if (!pendingTransmit || number != pendingTransmitNumber)
      return;
    PTRACE(2, "H245\tLogical channel " << number << " (" << pendingTransmit->GetFormatName() << ") refused, cause "
                                       << unsigned(cause));
    refusedTransmit.push_back(pendingTransmit->GetFormatName());
    pendingTransmit.reset();
  }
  OpenTransmitChannel();  // the next codec the remote side can take
}

bool H323Connection::OnReceivedOpenLogicalChannel(const H245::OpenLogicalChannel& olc, H245::OpenLogicalChannelAck& ack,
                                                  H245::OpenLogicalChannelRejectCause& cause) {
  using Cause = H245::OpenLogicalChannelRejectCause;
  const unsigned number = olc.forwardLogicalChannelNumber;
  const auto& forward = olc.forwardLogicalChannelParameters;
  const H245::H2250LogicalChannelParameters* h2250 = H2250Of(forward.multiplexParameters);
  auto refuse = [&](Cause c, const char* why) {
    PTRACE(2, "H245\tLogical channel " << number << " refused: " << why);
    cause = c;
    return false;
  };
  if (forward.dataType.tag != H245::DataType::Tag::audioData)
    return refuse(Cause::dataTypeNotSupported, "not audio");
  if (olc.reverseLogicalChannelParameters)
    return refuse(Cause::unsuitableReverseParameters, "audio goes one way per channel");
  if (h2250 == nullptr)
    return refuse(Cause::unspecified, "no H.225.0 parameters");
  if (h2250->sessionID > 1)
    return refuse(Cause::invalidSessionID, "audio is session 1");

  PWaitAndSignal lock(connectionMutex);
  if (clearing || rtpSession == nullptr)
    return refuse(Cause::unspecified, "the call is ending");
  if (!NeedsH245Channels())
    return refuse(Cause::dataTypeNotAvailable, "the audio runs on the Fast Connect channels");
  bool receiving = false;
  for (const auto& channel : channels) {
    if (channel->GetDirection() != H323Channel::IsReceiver)
      continue;
    if (channel->GetNumber() == number)
      return refuse(Cause::unspecified, "its number is already in use");
    receiving = true;
  }
  unsigned frames = 0;
  H323AudioCapability* capability = localCapabilities.FindAudioCapability(forward.dataType.audioData, frames);
  if (capability == nullptr || !capability->HasCodec())
    return refuse(Cause::dataTypeNotSupported, "a codec we did not offer");
  if (receiving)
    return refuse(Cause::dataTypeNotAvailable, "an audio channel is already open");

  PIPSocket::Address ip;
  WORD port;
  if (FromH245(h2250->mediaControlChannel, ip, port))
    rtpSession->SetRemoteSocketInfo(ip, port, false);
  else if (!rtpSession->GetRemoteAddress().IsValid() || rtpSession->GetRemoteAddress().IsAny())
    rtpSession->SetRemoteSocketInfo(signallingChannel->GetRemoteAddress(), 0, false);
  unsigned payloadType = h2250->dynamicRTPPayloadType ? *h2250->dynamicRTPPayloadType : capability->GetPayloadType();
  auto channel = MakeChannel(*capability, H323Channel::IsReceiver, number, payloadType, frames);
  if (channel == nullptr)
    return refuse(Cause::unspecified, "the connection did not take it");

  if (originating)
    fastStartRefused = true;  // a channel opened by H.245 says no to our proposals
  ack.forwardLogicalChannelNumber = uint16_t(number);
  auto& params = ack.forwardMultiplexAckParameters.emplace();
  params.sessionID = 1;
  params.mediaChannel = OurMediaAddress(false);
  params.mediaControlChannel = OurMediaAddress(true);
  params.dynamicRTPPayloadType = h2250->dynamicRTPPayloadType;
  PTRACE(3, "H245\tReceive channel " << number << " (" << capability->GetFormatName() << ") open");
  channels.push_back(std::move(channel));
  StartChannel(*channels.back());
  return true;
}

namespace {

// Takes the channel of that direction and number out of the list; it is
// closed and destroyed by the caller, outside the lock.
std::unique_ptr<H323Channel> TakeChannel(std::vector<std::unique_ptr<H323Channel>>& channels,
                                         H323Channel::Directions direction, unsigned number) {
  for (auto it = channels.begin(); it != channels.end(); ++it)
    if ((*it)->GetDirection() == direction && (*it)->GetNumber() == number) {
      std::unique_ptr<H323Channel> channel = std::move(*it);
      channels.erase(it);
      return channel;
    }
  return nullptr;
}

}  // namespace

void H323Connection::OnClosedLogicalChannel(unsigned number) {
  std::unique_ptr<H323Channel> channel;
  {
    PWaitAndSignal lock(connectionMutex);
    channel = TakeChannel(channels, H323Channel::IsReceiver, number);
  }
  if (channel == nullptr) {
    PTRACE(2, "H245\tClose of logical channel " << number << ", which is not open");
    return;
  }
  PTRACE(3, "H245\tReceive channel " << number << " closed by the remote side");
  channel->Close();
}

void H323Connection::OnClosedTransmitChannel(unsigned number) {
  std::unique_ptr<H323Channel> channel;
  {
    PWaitAndSignal lock(connectionMutex);
    if (pendingTransmit && pendingTransmitNumber == number)
      pendingTransmit.reset();
    channel = TakeChannel(channels, H323Channel::IsTransmitter, number);
  }
  if (channel != nullptr) {
    PTRACE(3, "H245\tTransmit channel " << number << " closed");
    channel->Close();
  }
}

bool H323Connection::HasTransmitChannel(unsigned number) const {
  PWaitAndSignal lock(connectionMutex);
  for (const auto& channel : channels)
    if (channel->GetDirection() == H323Channel::IsTransmitter && channel->GetNumber() == number)
      return true;
  return false;
}

// ---- The separate H.245 connection ----

bool H323Connection::HasSeparateH245() const { return controlConnected; }

WORD H323Connection::GetH245LocalPort() const {
  PWaitAndSignal lock(controlMutex);
  return controlChannel != nullptr ? controlChannel->GetLocalPort() : 0;
}

void H323Connection::StartH245Listener() {
  {
    PWaitAndSignal lock(controlMutex);
    if (controlThread != nullptr || controlClosing)
      return;
    auto listener = std::make_unique<PTCPSocket>();
    if (!listener->Listen(BindAddress(), 1, 0, PSocket::AddressIsExclusive)) {
      PTRACE(1, "H245\tCannot listen for the H.245 connection of " << callToken);
      return;
    }
    controlListener = std::move(listener);
    controlThread = PThread::Create(PNotifier::Make(this, &H323Connection::ControlMain), 0,
                                    PThread::NoAutoDeleteThread, PThread::NormalPriority, "H245 Control");
    PTRACE(3, "H245\tWaiting for the H.245 connection of " << callToken << " on port " << controlListener->GetPort());
  }
  SetMediaDeadline(endpoint.GetH245ConnectTimeout());
}

void H323Connection::ConnectH245(const H225::TransportAddress& address) {
  PIPSocket::Address ip;
  WORD port;
  if (!FromH225Address(address, ip, port)) {
    PTRACE(2, "H245\tH.245 address of " << callToken << " is no IP address; ignored");
    return;
  }
  if (ip.IsAny())
    ip = signallingChannel->GetRemoteAddress();
  if (H245PeerCheck() && !(ip == signallingChannel->GetRemoteAddress())) {
    PTRACE(2, "H245\tH.245 address " << ip.AsString() << ':' << address.port << " of " << callToken
                                     << " is not on the signalling peer " << signallingChannel->GetRemoteAddress().AsString()
                                     << "; we offer ours instead");
    StartH245Listener();
    return;
  }
  {
    PWaitAndSignal lock(controlMutex);
    if (controlClosing || controlConnected || controlTargetPort != 0)
      return;
    controlTargetIP = ip;
    controlTargetPort = address.port;
    if (controlThread == nullptr)
      controlThread = PThread::Create(PNotifier::Make(this, &H323Connection::ControlMain), 0,
                                      PThread::NoAutoDeleteThread, PThread::NormalPriority, "H245 Control");
    else if (controlListener != nullptr)
      controlListener->Close();  // both gave an address: we take theirs
  }
  SetMediaDeadline(endpoint.GetH245ConnectTimeout());
}

void H323Connection::HandleH245Address(const H323SignalPDU& pdu) {
  if (h245Tunnelling)
    return;
  const std::optional<H225::TransportAddress>* address = pdu.GetH245Address();
  if (address != nullptr && *address)
    ConnectH245(**address);
}

void H323Connection::AddH245Address(H323SignalPDU& pdu) {
  PWaitAndSignal lock(controlMutex);
  std::optional<H225::TransportAddress>* address = pdu.GetH245Address();
  if (address == nullptr || controlListener == nullptr || !controlListener->IsOpen() || controlConnected)
    return;
  *address = OurSignalAddress(controlListener->GetPort());
}

void H323Connection::SendStartH245Facility() {
  StartH245Listener();
  H323SignalPDU pdu;
  BuildPDU(pdu, Q931::FacilityMsg, H225::H323_MessageBody::Tag::facility);
  pdu.GetBody().facility.reason = H225::FacilityReason::startH245;
  AddH245Address(pdu);
  if (!pdu.GetBody().facility.h245Address)
    return;
  PTRACE(3, "H225\tAsking for H.245 on a connection of its own");
  WriteSignalPDU(pdu);
}

void H323Connection::ControlMain(PThread&, INT) {
  const PTimeInterval timeout = endpoint.GetH245ConnectTimeout();
  std::shared_ptr<H323TransportTCP> transport;
  PTCPSocket* listener;
  {
    PWaitAndSignal lock(controlMutex);
    listener = controlListener.get();
  }
  if (listener != nullptr) {
    const PTimeInterval giveUp = PTimer::Tick() + timeout;
    while (transport == nullptr && !controlClosing) {
      const PTimeInterval left = giveUp - PTimer::Tick();
      if (left <= PTimeInterval(0))
        break;
      listener->SetReadTimeout(left);
      auto socket = std::make_unique<PTCPSocket>();
      if (!socket->Accept(*listener))
        break;
      PIPSocket::Address peer;
      if (H245PeerCheck() &&
          !(socket->GetPeerAddress(peer) && peer == signallingChannel->GetRemoteAddress())) {
        PTRACE(2, "H245\tH.245 connection from " << socket->GetPeerAddressString() << " for " << callToken
                                                 << " is not from the signalling peer; closed");
        continue;
      }
      transport = std::make_shared<H323TransportTCP>(socket.release());
    }
    PWaitAndSignal lock(controlMutex);
    controlListener->Close();
  }
  PIPSocket::Address ip;
  WORD port;
  {
    PWaitAndSignal lock(controlMutex);
    ip = controlTargetIP;
    port = controlTargetPort;
  }
  if (transport == nullptr && port != 0 && !controlClosing) {
    auto connecting = std::make_shared<H323TransportTCP>();
    if (connecting->Connect(ip, port, timeout))
      transport = connecting;
    else
      PTRACE(2, "H245\tCannot connect to " << ip.AsString() << ':' << port << " for the H.245 of " << callToken);
  }
  if (transport == nullptr) {
    if (!controlClosing && !clearing) {
      PTRACE(2, "H245\tNo H.245 connection for " << callToken);
      if (NeedsH245Channels())
        ClearCall(EndedByTransportFail, Q931::TimerExpiry);
    }
    return;
  }
  {
    PWaitAndSignal lock(controlMutex);
    if (controlClosing) {
      transport->Close();
      return;
    }
    transport->SetWriteTimeout(PeerWriteTimeout);
    for (const auto& pdu : pendingControl)
      transport->WritePDU(PBYTEArray(pdu.data(), pdu.size()));
    pendingControl.clear();
    controlChannel = transport;
    controlConnected = true;
  }
  PTRACE(3, "H245\tH.245 connection of " << callToken << " with " << transport->GetRemoteText());
  StartControlProcedures();
  while (!controlClosing) {
    transport->SetReadTimeout(PTimeInterval(1000));
    PBYTEArray raw;
    if (transport->ReadPDU(raw)) {
      h245->HandlePDUs(raw.data(), raw.size());
      continue;
    }
    if (!transport->IsTimedOut())
      break;
  }
  if (!controlClosing && !clearing) {
    PTRACE(2, "H245\tH.245 connection of " << callToken << " ended");
    ClearCall(EndedByTransportFail, Q931::TemporaryFailure);
  } else if (!controlClosing)
    FinishRelease();  // no answer can come on it any more
}

void H323Connection::StopControlChannel() {
  PThread* thread;
  {
    PWaitAndSignal lock(controlMutex);
    controlClosing = true;
    if (controlListener != nullptr)
      controlListener->Close();
    if (controlChannel != nullptr) {
      controlChannel->ShutdownWrite();
      controlChannel->Close();
    }
    thread = controlThread;
    controlThread = nullptr;
  }
  if (thread != nullptr) {
    thread->WaitForTermination();
    delete thread;
  }
}

// ---- The end ----

void H323Connection::CleanUp() {
  // First the H.245 thread, which opens and closes channels.
  StopControlChannel();
  std::vector<std::unique_ptr<H323Channel>> ending;
  {
    PWaitAndSignal lock(connectionMutex);
    ending.swap(channels);
  }
  // A receiving thread waits on the RTP socket for packets a cleared peer
  // no longer sends: closing the session first ends that wait at once.
  if (rtpSession != nullptr)
    rtpSession->Close();
  for (auto& channel : ending)
    channel->Close();
  // Destroying the channels waits for their threads.
  ending.clear();
  if (signallingChannel != nullptr)
    signallingChannel->Close();
}
