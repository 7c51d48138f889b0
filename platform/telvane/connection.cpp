/*
 * Runs one H.323 call from Setup to release. RunIncoming and RunOutgoing do admission, the RTP
 * session and Fast Connect, then stay in SignallingLoop, which reads messages, drives the timers
 * and leaves when the call is over. H.245 travels inside signalling messages, through a queue
 * guarded by signalWriteMutex, or on a connection of its own guarded by controlMutex. Other
 * threads may clear the call; `clearing` lets ClearCall take effect once. connectionMutex guards
 * call data and channels, clearMutex the end reason and its deadlines. CleanUp comes last and
 * waits for the media threads.
 */
#include "telvane/connection.h"

#include <random>

#include "telvane/connection_shared.h"
#include "telvane/endpoint.h"
#include "telvane/h245control.h"

using namespace connection_shared;

namespace {

// How long a cleared call waits for the remote side to close the connection.
const PTimeInterval ClearingGrace(2000);
// Fast Connect proposals looked at, at most.
constexpr size_t MaxProposals = 64;

// The generator is shared by all connections, hence the static mutex around it. Each byte of the
// identifier takes the low 8 bits of one 64-bit draw.
H225::GloballyUniqueID NewGUID() {
  static std::mutex mutex;
  static std::mt19937_64 random(std::random_device{}());
  std::lock_guard<std::mutex> lock(mutex);
  H225::GloballyUniqueID guid;
  for (auto& b : guid)
    b = uint8_t(random());
  return guid;
}

// Gives the H.225.0 reason for Release Complete when releaseReason is not set. Reasons not listed,
// such as a normal hangup, go out as undefinedReason and leave the detail to the Q.931 cause.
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

// Decides between the two alias forms in an outgoing Setup: "12#4" counts as dialled digits, while
// "desk4" goes out as an H.323 ID. Empty text does not count as digits.
bool IsDialledDigits(const PString& text) {
  return !text.IsEmpty() && text.FindSpan("0123456789#*,") == P_MAX_INDEX;
}

}  // namespace

// The texts are indexed by the enum value, so their order has to follow CallEndReason. A value of
// NumCallEndReasons or above reads as not cleared.
PString H323Connection::GetCallEndReasonText(CallEndReason reason) {
  static const char* const texts[NumCallEndReasons] = {
      "local user",           "not accepted",     "answer denied",   "remote user",
      "refused",              "no answer",        "transport failure", "connect failure",
      "capability exchange",  "protocol error",   "local busy",        "gatekeeper",
      "call forwarded",
  };
  return reason < NumCallEndReasons ? PString(texts[reason]) : PString("not cleared");
}

// The call reference keeps 15 bits, because Q.931 uses the top bit as the flag for the side that
// chose it: 0x8005 becomes 5. The identifiers made here serve an outgoing call; for an incoming
// one HandleSetup takes over the caller's.
H323Connection::H323Connection(H323EndPoint& ep, unsigned ref, unsigned)
    : endpoint(ep), callReference(ref & 0x7fff), h245(std::make_unique<H245Control>(*this)) {
  callIdentifier.guid = NewGUID();
  conferenceID = NewGUID();
}

H323Connection::~H323Connection() { CleanUp(); }

// ---- Defaults of the overridables ----

bool H323Connection::OnIncomingSetup(const H323SignalPDU&) { return true; }

// The order of this table matters: the Fast Connect selection and our own proposals both walk it
// from the front, so an earlier codec is preferred.
void H323Connection::OnBuildLocalCapabilities() {
  localCapabilities.SetCapability(0, 0, new H323_G711Capability(H323_G711Capability::ALaw, H323_G711Capability::At64k));
  localCapabilities.SetCapability(0, 0, new H323_G711Capability(H323_G711Capability::muLaw, H323_G711Capability::At64k));
  H323_UserInputCapability::AddAllCapabilities(localCapabilities, 0, 0);
}

H323Connection::AnswerCallResponse H323Connection::OnAnswerCall(const PString&, const H323SignalPDU&) {
  return AnswerCallNow;
}

// Without an override no codec gets a raw channel from the connection, so a subclass that carries
// audio has to supply one here.
bool H323Connection::OnOpenAudioChannel(bool, unsigned, H323AudioCodec&) {
  PTRACE(2, "H323\tNo audio device for this connection");
  return false;
}

void H323Connection::OnEstablished() {}

bool H323Connection::OnCallerInput(const PString&) { return true; }

// The default drops the source of the input, so a subclass that does not care where it came from
// overrides OnCallerInput alone.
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

// There is one RTP session, number 1, which carries the audio; another ID gives null, as does
// asking before OpenRTPSession. The connection keeps ownership.
RTP_Session* H323Connection::GetSession(unsigned sessionID) const {
  PWaitAndSignal lock(connectionMutex);
  return sessionID == 1 ? rtpSession.get() : nullptr;
}

// The first channel in the wanted direction that has a codec decides. The result is empty while
// there is none.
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

// A local port of 0 is taken as a socket that is not connected; the four outputs are then left
// untouched.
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
    // Marked before the call is cleared, so that the flag is there by the time the call ends. The
    // lock is given up first, as ClearCall may write to the peer.
    PWaitAndSignal lock(connectionMutex);
    admission.disengaged = true;
  }
  ClearCall(EndedByGatekeeper, Q931::NormalCallClearing);
}

// Asks the gatekeeper, if the endpoint has one, to admit the call: with a Setup an incoming one,
// without it an outgoing one to `number`. On refusal it clears the call itself, so callers simply
// return. For an outgoing call `destination` may be replaced by the address the gatekeeper names.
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
    // An address that is absent, cannot be parsed or is the any-address is not passed on; the
    // gatekeeper then gets the number alone.
    const bool haveGiven = destination != nullptr && !destination->IsEmpty() &&
                           destination->GetIpAndPort(ip, port, H323EndPoint::DefaultSignalPort) && !ip.IsAny();
    if (haveGiven)
      given = ToH225Address(ip, port);
    admitted = gatekeeper->AdmitOutgoing(*this, number, haveGiven ? &given : nullptr, endpoint.GetInitialBandwidth(),
                                         result);
  }
  if (!admitted) {
    {
      // Has to be in place before ClearCall, which may send Release Complete at once and reads the
      // reason there.
      PWaitAndSignal lock(clearMutex);
      releaseReason = result.releaseReason;
    }
    ClearCall(EndedByGatekeeper, result.cause);
    return false;
  }
  PIPSocket::Address ip, localIP, remoteIP;
  WORD port, localPort, remotePort;
  // A Setup that comes from the gatekeeper's own address was routed by it, even when the admission
  // result does not say so. H245PeerCheck depends on this.
  const bool fromGatekeeper = setupPDU != nullptr &&
                              GetSignallingAddresses(localIP, localPort, remoteIP, remotePort) &&
                              gatekeeper->IsGatekeeperAddress(remoteIP);
  PWaitAndSignal lock(connectionMutex);
  // Only an admission that was really asked for counts as admitted; otherwise
  // LimitToAdmittedBandwidth leaves the capabilities as they are.
  admission.admitted = result.asked;
  admission.routed = result.routed || fromGatekeeper;
  admission.bandwidth = result.asked ? result.bandwidth : endpoint.GetInitialBandwidth();
  gatekeeperRouted = admission.routed;
  if (result.asked && setupPDU == nullptr && destination != nullptr) {
    // If the gatekeeper's address cannot be converted, the call goes to the address the caller of
    // this method gave.
    if (FromH225Address(result.destination, ip, port))
      *destination = H323TransportAddress(ip, port);
  }
  return true;
}

// The address we tell the peer: the external one when it is configured and usable, otherwise the
// one the socket is bound to. BindAddress makes the matching choice for our own sockets.
PIPSocket::Address H323Connection::OurAddress(const PIPSocket::Address& bound) const {
  const PIPSocket::Address external = endpoint.GetExternalAddress();
  return external.IsValid() && !external.IsAny() ? external : bound;
}

PIPSocket::Address H323Connection::BindAddress() const {
  // Behind NAT the forwarded ports reach us at whatever address they were sent to.
  const PIPSocket::Address external = endpoint.GetExternalAddress();
  return external.IsValid() && !external.IsAny() ? PIPSocket::Address::GetAny() : signallingChannel->GetLocalAddress();
}

// Dereferences the RTP session and the signalling channel, so OpenRTPSession must have succeeded
// first. `control` picks the RTCP port instead of the RTP port.
H245::TransportAddress H323Connection::OurMediaAddress(bool control) const {
  return ToH245Address(OurAddress(signallingChannel->GetLocalAddress()),
                                      control ? rtpSession->GetLocalControlPort() : rtpSession->GetLocalDataPort());
}

H225::TransportAddress H323Connection::OurSignalAddress(WORD port) const {
  return ToH225Address(OurAddress(signallingChannel->GetLocalAddress()), port);
}

// Follows the endpoint's setting, but is off for a call routed by a gatekeeper, where the
// signalling peer need not be the far end itself.
bool H323Connection::H245PeerCheck() const { return endpoint.GetH245PeerCheck() && !gatekeeperRouted; }

// Removes audio codecs that need more than the gatekeeper granted. It has to run after
// OnBuildLocalCapabilities and before anything is proposed or selected. Bandwidth is in units of
// 100 bit/s, so a grant of 640 is 64 kbit/s. The entries that fit are cloned in order and the
// table is rebuilt from them; when nothing is dropped it is not touched.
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
  // Signalling messages are written under signalWriteMutex, so this limit also bounds how long a
  // peer that stops reading can hold up other threads that want to send.
  signallingChannel->SetWriteTimeout(PeerWriteTimeout);
  originating = isOriginating;
}

void H323Connection::SetEndpointType(H225::EndpointType& type) const {
  type = H225::EndpointType();
  type.terminal = H225::NodeInfo();
  type.mc = false;
  type.undefinedNode = false;
}

// Fills in what the messages of this call share: call reference, body with the call identifier,
// protocol version and, for some types, our endpoint type or the conference. For other tags the
// caller adds the rest. `!originating` as the direction flag says whether we are the called side.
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
  // Setup and Connect were built without the direction flag, so it is set here for them.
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
  // The Setup offers tunnelling as configured; later messages state what the two sides agreed on.
  uu.h245Tunnelling = type == Q931::SetupMsg ? !endpoint.IsH245TunnellingDisabled() : h245Tunnelling.load();

  // Tunnelled H.245 goes with Fast Connect answers or after them, so that
  // the caller knows which way the call is going first.
  bool tunnelAllowed = h245Tunnelling && type != Q931::SetupMsg &&
                       (originating || !remoteOfferedFastStart || fastStartAnswerSent ||
                        (pdu.GetFastStart() != nullptr && *pdu.GetFastStart()) || type == Q931::ConnectMsg ||
                        type == Q931::ReleaseCompleteMsg || type == Q931::FacilityMsg);
  if (tunnelAllowed && !pendingTunnel.empty()) {
    uu.h245Control = std::move(pendingTunnel);
    // A moved-from vector has unspecified contents, so the queue is emptied explicitly.
    pendingTunnel.clear();
  }

  PBYTEArray raw;
  if (!pdu.Write(raw)) {
    PTRACE(1, "H225\tCannot encode " << pdu.GetQ931().GetMessageTypeName());
    return false;
  }
  // Set before the write, so that a second Release Complete or any other message is refused from
  // here on, even if this write fails.
  if (type == Q931::ReleaseCompleteMsg)
    releaseSent = true;
  // For the called side this opens the tunnel: both tunnelAllowed and FlushTunnel wait for it when
  // the caller offered Fast Connect.
  if (pdu.GetFastStart() != nullptr && *pdu.GetFastStart() && !originating)
    fastStartAnswerSent = true;
  PTRACE(3, "H225\tSending " << pdu);
  return signallingChannel->WritePDU(raw);
}

// Takes one encoded H.245 message to where it belongs. A separate connection gets it directly;
// with tunnelling it joins pendingTunnel; with neither there yet, up to 64 messages wait in
// pendingControl. True can therefore mean queued rather than sent, which is why ClearCall also
// asks IsControlFlushed.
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
    // While a hold is in force the message stays queued. The holder sends or flushes later, so
    // that several H.245 messages can share one signalling message.
    if (holdTunnel > 0)
      return true;
  }
  FlushTunnel();
  return true;
}

// A counter and not a flag, since holds nest: ClearCall may take one while HandleSignalPDU already
// has one. After letting go, the holder calls FlushTunnel or sends a message that carries the
// queue, as SendReleaseComplete does. Letting go at zero has no effect.
void H323Connection::HoldTunnel(bool hold) {
  PWaitAndSignal lock(signalWriteMutex);
  if (hold)
    holdTunnel++;
  else if (holdTunnel > 0)
    holdTunnel--;
}

// Sends queued H.245 on a Facility message of its own, unless there is a hold, Release Complete
// has gone out, or the call is at a stage too early for tunnelling.
void H323Connection::FlushTunnel() {
  {
    PWaitAndSignal lock(signalWriteMutex);
    if (pendingTunnel.empty() || holdTunnel > 0 || releaseSent)
      return;
    // Not before our Fast Connect answer: it rides on that message.
    if (!originating && remoteOfferedFastStart && !fastStartAnswerSent && !connectSent)
      return;
    // remoteVersion stays 0 until the first answer. Before that a caller does not know whether the
    // far end tunnels at all.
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

// True once the far end has shown that it speaks H.245, or the call was established. Earlier than
// that there is no session that an end command could refer to.
bool H323Connection::IsH245InUse() const {
  return HasH245() && (h245->HasReceivedCapabilities() || h245->HasReceivedEndSession() || established);
}

// Tells whether our H.245 messages have left. With tunnelling that is an empty queue; otherwise it
// is enough that the separate connection is up, as messages are then written to it directly.
bool H323Connection::IsControlFlushed() const {
  if (h245Tunnelling) {
    PWaitAndSignal lock(signalWriteMutex);
    return pendingTunnel.empty();
  }
  return controlConnected;
}

void H323Connection::SendReleaseComplete(bool withEndSession) {
  // With tunnelling, the hold keeps the end command in the queue, so that it travels inside the
  // Release Complete and not in a Facility before it.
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
    // A reason stored by a refused admission takes precedence over the one derived from our end
    // reason.
    pdu.GetBody().releaseComplete.reason = H225::ReleaseCompleteReason(releaseReason ? *releaseReason : ReasonFor(callEndReason));
  }
  WriteSignalPDU(pdu);
  // The peer sees the end of our stream after the Release Complete; we
  // read on until it closes, so that nothing it sends resets the connection.
  signallingChannel->ShutdownWrite();
}

// Two threads can get here, the signalling thread when the wait is over and the H.245 thread when
// the answer arrives. The exchange lets one of them send Release Complete.
void H323Connection::FinishRelease() {
  if (releasePending.exchange(false))
    SendReleaseComplete(true);
}

// Ends both connections without a message. The shared pointer copied under the lock keeps the
// control channel alive while it is aborted outside it.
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

// Begins the end of the call and has no effect once clearing has begun. By the book it sends the
// H.245 end command and leaves Release Complete to FinishRelease, if the far end uses H.245 and a
// wait is configured. Otherwise Release Complete goes out at once, or with ClearByDropping nothing
// does. It does not wait here: SignallingLoop goes on reading until the peer closes or
// clearDeadline passes.
void H323Connection::ClearCall(CallEndReason reason, Q931::CauseValues cause, ClearingStyles style) {
  if (clearing.exchange(true))
    return;
  {
    PWaitAndSignal lock(clearMutex);
    callEndReason = reason;
    q931Cause = cause;
    // Two seconds from now the signalling loop gives up on the peer. The deadline moves later if
    // we wait for its end of the session.
    clearDeadline = PTimer::Tick() + ClearingGrace;
  }
  PTRACE(3, "H323\tClearing call " << callToken << ": " << GetCallEndReasonText(reason) << ", cause " << int(cause));
  if (style == ClearByDropping) {
    DropConnections();
    return;
  }
  // In these cases there is nobody to tell: no open connection, or a peer that has already
  // released the call.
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
        // With a wait of 3 s, Release Complete is due after 3 s and the loop gives up after 5 s,
        // so the peer keeps its full grace time after our message.
        clearDeadline = releaseDue + ClearingGrace;
      }
      // Set before the H.245 state is asked once more. An answer that arrives after this finds the
      // flag and finishes the release; one that came before is caught by the test below. If both
      // happen, FinishRelease still sends once.
      releasePending = true;
      PTRACE(4, "H323\tCall " << callToken << ": waiting for the remote side's end of the session");
      if (h245->HasReceivedEndSession())
        FinishRelease();  // it came meanwhile
      return;
    }
  }
  SendReleaseComplete(style != ClearReleaseOnly);
}

// If we are not clearing yet, the far end has hung up, or a forwarded call has come to its end. If
// we are, this is the answer we were waiting for and Release Complete can go.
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

// Starts the time limit for getting media by H.245 and replaces an earlier one. CheckControlTimers
// enforces it from the signalling loop; a call that does not need channels from H.245 has no such
// limit.
void H323Connection::SetMediaDeadline(const PTimeInterval& timeout) {
  if (!NeedsH245Channels())
    return;
  PWaitAndSignal lock(connectionMutex);
  mediaDeadline = PTimer::Tick() + timeout;
  mediaDeadlineSet = true;
}

// Ends a call whose channels did not start in time. A caller is exempt until Connect, because the
// answer deadline in SignallingLoop covers that stage.
void H323Connection::CheckControlTimers() {
  if (clearing || !NeedsH245Channels() || (originating && !connectReceived))
    return;
  {
    PWaitAndSignal lock(connectionMutex);
    if (!mediaDeadlineSet || channelsStarted || PTimer::Tick() <= mediaDeadline)
      return;
    // Cleared, so that one deadline fires once.
    mediaDeadlineSet = false;
  }
  // If the procedures never started, there was no way to exchange H.245, and the call ends as a
  // transport failure. Otherwise the trace names the first step left unfinished.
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

// Reads signalling messages until the call is over. A read waits a second at most, or 100 ms while
// our Release Complete is pending, so the timers are looked at on a quiet connection too and after
// each message on a busy one. The loop ends with the peer's Release Complete, with the end of the
// connection, or when clearDeadline passes.
void H323Connection::SignallingLoop() {
  // Counts from the start of the loop, after the Setup was sent. It concerns a caller only, and
  // only until Connect.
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
      // The peer's Release Complete is final and asks for no reply.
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
          // This break leaves the whole loop, not just the block, and gives up the lock on its way
          // out.
          if (now > clearDeadline)
            break;
          // Worked out under the lock but acted on outside it, because FinishRelease writes to the
          // peer.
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
    // Neither a message nor a timeout means that the connection is gone. While clearing that is
    // the expected end; otherwise it is recorded as a transport failure, with no message to send.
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

// Parses one message and hands it to its handler. False means that it was ignored: malformed,
// meant for another call, or without usable H.225.0 contents. Release Complete and Status Enquiry
// are served before that last test, since their Q.931 part is enough to act on.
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

  // The flag has to say that the message comes from the other side, so for a call we made it must
  // be from the destination. The same number with the opposite flag belongs to a different call.
  if (q931.GetCallReference() != callReference || q931.IsFromDestination() == !originating) {
    if (type == Q931::SetupMsg && !originating) {
      // One call per connection: another Setup here is refused on its own.
      PTRACE(2, "H225\tSecond Setup (call reference " << q931.GetCallReference() << ") on a connection in use");
      H225::CallIdentifier otherId{};
      if (const H225::CallIdentifier* id = pdu.GetCallIdentifier(); id != nullptr && result == H323SignalPDU::ReadOK)
        otherId = *id;
      // A refusal under our own call reference could be taken for the end of this call, so such a
      // Setup is just ignored.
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

  // Held while the handlers run, so that the H.245 they produce leaves together, on a signalling
  // message sent meanwhile or on one Facility at the end.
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
  // The handler goes first, because it settles the tunnelling and Fast Connect state that the
  // tunnelled H.245 depends on. H.245 inside the first Setup was taken by HandleSetup.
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

// Answers with the call state that fits our stage. The latest stage is tested first, so a
// connected call that is being cleared reports a release request and not an active call.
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

// Notes that the peer has released the call. Reason and cause are taken from it only if we were
// not clearing already, so that our own reason stands.
void H323Connection::HandleReleaseComplete(const H323SignalPDU& pdu) {
  releaseReceived = true;
  if (clearing.exchange(true))
    return;
  PWaitAndSignal lock(clearMutex);
  Q931::CauseValues cause = pdu.GetQ931().GetCause();
  // A message without a readable cause counts as normal clearing.
  q931Cause = cause == Q931::ErrorInCauseIE ? Q931::NormalCallClearing : cause;
  // For a caller, a release before Connect is a refusal. After Connect, or on the called side, it
  // is the remote user hanging up; a forwarded call keeps its own reason.
  callEndReason = forwarded                           ? EndedByCallForwarded
                  : originating && !connectReceived ? EndedByRefusal
                                                    : EndedByRemoteUser;
  PTRACE(3, "H225\tCall " << callToken << " cleared by the remote side, cause " << int(q931Cause));
}

// Handles a late Fast Connect answer, call forwarding and the move of H.245 to its own connection.
// The first can accompany either of the others, so it is dealt with before the reason is looked
// at.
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
      // Switched off before connecting, so that H.245 written from now on waits in pendingControl
      // for the new connection and does not enter the tunnel.
      h245Tunnelling = false;
    }
    ConnectH245(*body.facility.h245Address);
  }
}

// ---- Incoming calls ----

void H323Connection::RunIncoming(std::unique_ptr<H323SignalPDU> setupPDU) {
  // H.245 produced while the Setup is handled waits for our answering messages to carry it;
  // FlushTunnel sends what is left over.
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

// Takes the call data from the Setup and then goes through the stages in order: the application's
// consent, the gatekeeper, capabilities, the RTP session, Fast Connect, H.245 and the answer. Each
// builds on those before: proposals are matched against capabilities already cut to the granted
// bandwidth, and storing the caller's media address needs the RTP session. A stage that fails
// clears the call and returns.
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
    // Tunnelling needs both sides: the flag in the Setup and our own setting.
    h245Tunnelling = pdu.GetUUIE().h323_uu_pdu.h245Tunnelling && !endpoint.IsH245TunnellingDisabled();
    earlyMediaAllowed = !setup.mediaWaitForConnect;
  }
  PTRACE(3, "H225\tIncoming call from \"" << remotePartyName << "\" (" << GetRemotePartyAddress() << ", version "
                                          << remoteVersion << ") for \"" << calledNumber << '"');

  if (!OnIncomingSetup(pdu)) {
    ClearCall(EndedByNoAccept, Q931::CallRejected);
    return;
  }
  // A refused admission has already cleared the call. The first test covers a call that was ended
  // while OnIncomingSetup ran.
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
  // True when at least one direction was chosen. This decides whether our answers carry Fast
  // Connect elements and whether H.245 has to open the channels.
  fastStartChosen = fastTransmit.capability || fastReceive.capability;
  if (!fastStartChosen)
    PTRACE(3, "H323\tCall from " << GetRemotePartyAddress() << (remoteOfferedFastStart ? ": no usable Fast Connect proposal" : ": no Fast Connect")
                                  << "; H.245 opens the channels");
  // H.245 that came inside the Setup waits until our capabilities and the RTP session exist. It
  // may also end the call, hence the test that follows.
  HandleTunnelledH245(pdu);
  if (clearing)
    return;
  // Without a tunnel, H.245 needs its own connection. We connect to the caller's address if it
  // gave one, and listen ourselves only when Fast Connect gave us no channel.
  if (!h245Tunnelling) {
    if (setup.h245Address)
      ConnectH245(*setup.h245Address);
    else if (!fastStartChosen)
      StartH245Listener();
  }

  AnswerCallResponse response = OnAnswerCall(remotePartyName, pdu);
  SendAnswer(response);
}

// Sends Call Proceeding and Alerting the first time, then Connect if the answer is now. A pending
// answer stops after Alerting and returns through AnsweringCall, where alertingSent skips the
// first part. connectionMutex is held throughout, so that two answers cannot overlap; helpers such
// as OpenFastStartChannels take it again on the same thread, so it has to be recursive.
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
  // When the caller asked for media to wait for Connect, the Fast Connect answer is also kept back
  // until Connect.
  bool withFastStart = earlyMediaAllowed && fastStartChosen;
  if (withFastStart && !fastStartAccepted) {
    if (!OpenFastStartChannels()) {
      ClearCall(EndedByCapabilityExchange, Q931::BearerCapNotAvailable);
      return;
    }
  }

  // Told to the caller in each answering message, so that it can turn to H.245 without waiting for
  // Connect.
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
    // Media starts once the message with our addresses has been written.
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
    // AnsweringCall acts only while this is set.
    answerPending = true;
    return;
  }
  answerPending = false;
  // Gets here with channels still to open when media had to wait for Connect. They open before
  // Connect is built, so that a failure ends the call and is not discovered after we have
  // answered.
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
  // Set after the write, since FlushTunnel takes it to mean that Connect has gone ahead of the
  // tunnelled H.245.
  connectSent = true;
  connectedTime = PTime();
  if (fastStartChosen)
    StartChannels();
  CheckEstablished();
}

// Brings the application's later decision on a call it left pending; a refusal comes this way too.
// Without a pending answer, or when told to wait again, nothing happens.
void H323Connection::AnsweringCall(AnswerCallResponse response) {
  if (!answerPending || response == AnswerCallPending)
    return;
  HoldTunnel(true);
  SendAnswer(response);
  HoldTunnel(false);
  FlushTunnel();
}

// Called from several stages of the call, wherever tunnelled H.245 may begin; the exchange lets
// the first one through. The time limit for media starts together with the procedures.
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
  // Kept in a local until it is open, so that rtpSession never holds a session that failed to open
  // and a later attempt can start afresh.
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

// Picks at most one of the caller's proposals for each direction. Those with reverse parameters
// are for us to send, the others for us to receive. The choices go to fastTransmit and fastReceive
// with frames per packet and payload type; a direction without a match keeps no capability. Local
// capabilities and the RTP session must exist.
void H323Connection::SelectFastStartProposals(const H225::OctetStrings& proposals) {
  struct Proposal {
    H245::OpenLogicalChannel olc;
    const H245::AudioCapability* audio;
  };
  std::vector<Proposal> transmit;  // the caller receives: reverse parameters
  std::vector<Proposal> receive;   // the caller sends: forward parameters
  // Proposal::audio points into these elements and not into the Proposal's own copy, so the vector
  // gets its full size at once and has to outlive both lists. Of 100 proposals the first 64 are
  // decoded.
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
        // A channel we send on must name the address to send to. One we receive on needs none,
        // because we supply ours in the answer.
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
    // Pass 0 accepts only the format we transmit, pass 1 any format; without a preference it
    // starts at pass 1. If our list is A-law, mu-law and we transmit mu-law, the receive side
    // tries mu-law first and A-law only if that is not offered.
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
            // The whole proposal is kept, because BuildFastStartAnswer sends it back with our part
            // filled in.
            choice.proposal = proposal.olc;
            choice.frames = frames;
            break;
          }
        }
      }
    }
  };
  choose(transmit, fastTransmit, nullptr);
  // Has to follow the transmit choice, which is its preference.
  choose(receive, fastReceive, fastTransmit.capability.get());

  PIPSocket::Address ip;
  WORD port;
  if (fastTransmit.capability) {
    const auto& h2250 = *H2250Of(*fastTransmit.proposal.reverseLogicalChannelParameters->multiplexParameters);
    // Without an address that the RTP session accepts we cannot send, so this direction is given
    // up. The receive direction may still go ahead.
    if (!FromH245(h2250.mediaChannel, ip, port) || !rtpSession->SetRemoteSocketInfo(ip, port, true)) {
      PTRACE(2, "H323\tFast Connect proposal without a usable media address");
      fastTransmit.capability.reset();
    } else {
      // The last argument tells the two addresses apart, true for RTP and false for RTCP. A
      // proposal without a control address is still used.
      if (FromH245(h2250.mediaControlChannel, ip, port))
        rtpSession->SetRemoteSocketInfo(ip, port, false);
      fastTransmit.payloadType = h2250.dynamicRTPPayloadType ? *h2250.dynamicRTPPayloadType
                                                              : fastTransmit.capability->GetPayloadType();
      auto& audio = static_cast<H323AudioCapability&>(*fastTransmit.capability);
      // The smaller of the matched packet size and our own setting applies: 4 and 2 give 2 frames
      // per packet.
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

// Makes channels for the chosen directions but leaves starting them to StartChannels. One channel
// is enough for success. A direction whose channel cannot be made loses its capability, so that
// BuildFastStartAnswer does not accept it towards the caller. Calling it again after success
// changes nothing.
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

// Turns the chosen proposals into the answer. Where we receive, our media and control addresses
// are added; where we send, our codec parameters and control address go in and the caller's media
// address stays. The stored proposals are copied and not changed, since several messages may each
// carry the answer.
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

// Starts the channels made so far. channelsStarted makes a second call harmless and also tells the
// H.245 timers that media is running.
void H323Connection::StartChannels() {
  PWaitAndSignal lock(connectionMutex);
  if (channelsStarted)
    return;
  channelsStarted = true;
  for (auto& channel : channels)
    channel->Start();
}

// A call is established when its channels have started and Connect has been sent or received.
// Either may be the last to happen, so this is called again at each step. The exchange keeps two
// threads from both running OnEstablished.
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
  // Offers each local audio codec once per direction, then video the same way. The channel numbers
  // run on through the list: with two audio codecs, 1 and 3 are for receiving, 2 and 4 for
  // sending. ourProposals keeps those that could be encoded.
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
    // In a proposal for our receiving the forward half is marked empty; the reverse half describes
    // the stream.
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
    // No media address is given here: where to send is for the far end to say, and
    // HandleFastStartAnswer insists on it.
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
        // A note on how far the video offer got; HandleFastStartAnswer changes it if the far end
        // takes up the offer.
        videoOutcome = "proposed";
      }
    }
  }
}

// Takes over the far end's choice. Its elements have the form of our proposals: reverse parameters
// mean that it sends, forward audio that we send. The first usable element for a direction wins;
// those that do not decode or match no local codec are passed over. Several messages may carry an
// answer, so this does nothing once channels are open or Fast Connect counts as refused.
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
        // Sending needs a codec and an address the RTP session accepts. An element lacking either
        // is passed over, and a later one may still serve.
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
    // fastStartAccepted stays false here, so if no better answer follows, HandleConnect turns to
    // H.245.
    if (!fastTransmit.capability && !fastReceive.capability) {
      PTRACE(2, "H323\tFast Connect answer with nothing we proposed");
      return;
    }
  }
  if (OpenFastStartChannels())
    StartChannels();
}

// Shared by Call Proceeding, Progress, Alerting and Connect. Any of them can be the first answer,
// and each may bring Fast Connect elements, a refusal or an H.245 address.
void H323Connection::HandleCallProceeding(const H323SignalPDU& pdu) {
  if (!originating)
    return;
  {
    PWaitAndSignal lock(connectionMutex);
    // Version 0 means that no answer came before. The first one settles version and tunnelling;
    // later ones leave both alone.
    if (remoteVersion == 0) {
      remoteVersion = pdu.GetProtocolVersion();
      h245Tunnelling = pdu.GetUUIE().h323_uu_pdu.h245Tunnelling && !endpoint.IsH245TunnellingDisabled();
    }
  }
  const std::optional<H225::OctetStrings>* fastStart = pdu.GetFastStart();
  if (fastStart != nullptr && *fastStart)
    HandleFastStartAnswer(**fastStart);
  // A refusal no longer counts once channels have opened from an earlier answer.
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
  // Connect may itself carry the Fast Connect answer, so that is taken before the test below
  // declares Fast Connect failed.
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
    // From here on HandleFastStartAnswer ignores a late answer, so that its channels cannot
    // collide with those H.245 opens.
    fastStartRefused = true;
    PTRACE(3, "H323\tConnected without Fast Connect channels; H.245 opens them");
  }
  bool route;
  {
    PWaitAndSignal lock(controlMutex);
    // A control thread stands for a separate H.245 connection that is there or being set up; then
    // we need neither ask for one nor set a limit for its coming.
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

// Carries an outgoing call from admission to its end. The TCP connection comes before the RTP
// session, because without an external address the session binds to the local address of the
// signalling socket. A step that fails clears the call and returns, and the signalling loop starts
// only after the Setup has been written.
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
  // The call may have been cleared by another thread while we were connecting; then no Setup goes
  // out.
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
    // Each alias goes out as an H.323 ID, and one made of digits a second time as dialled digits,
    // so that the far end can use either form.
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
    // False when nothing could be proposed. Tunnelled H.245 then starts with the first answer and
    // does not wait for a Fast Connect refusal.
    fastStartProposed = !setup.fastStart->empty();
  }
  if (endpoint.IsH245TunnellingDisabled() && endpoint.GetSeparateH245Mode() == H323EndPoint::H245AddressInSetup) {
    // The listener comes first, so that there is an address to put into the Setup.
    StartH245Listener();
    AddH245Address(setupPDU);
  }
  if (!WriteSignalPDU(setupPDU)) {
    ClearCall(EndedByTransportFail, Q931::TemporaryFailure);
    return;
  }
  SignallingLoop();
}

// ---- The end ----

void H323Connection::CleanUp() {
  // First the H.245 thread, which opens and closes channels.
  StopControlChannel();
  // The channels are moved out under the lock but closed and destroyed outside it, so that a media
  // thread that needs connectionMutex on its way out does not block against us.
  std::vector<std::unique_ptr<H323Channel>> ending;
  {
    PWaitAndSignal lock(connectionMutex);
    ending.swap(channels);
  }
  // A receiving thread waits on the RTP socket for packets a cleared peer
  // no longer sends: closing the session first ends that wait at once.
  if (rtpSession != nullptr)
    rtpSession->Close();
  // Each channel is told to close before the first one is waited for, so that their threads wind
  // down side by side.
  for (auto& channel : ending)
    channel->Close();
  // Destroying the channels waits for their threads.
  ending.clear();
  if (signallingChannel != nullptr)
    signallingChannel->Close();
}
