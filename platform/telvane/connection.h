// One H.323 call: its call signalling (H.225.0), Fast Connect, the H.245
// control it carries (tunnelled or on a connection of its own), the RTP
// session and the logical channels.
//
// Who owns what, and for how long:
// - The endpoint owns the connection (its list holds a shared_ptr; it takes
//   the pointer CreateConnection returns). The connection is destroyed
//   when the last shared_ptr goes: normally the endpoint's, on the call's
//   signalling thread right after OnConnectionCleared; a FindConnection
//   result still held elsewhere keeps it until then. The endpoint must
//   outlive its connections (its destructor, and a derived one's, ends the
//   listeners and waits for every call).
// - The call's signalling thread ("H225 Answer" for calls to us, "H225
//   Caller" for ours) runs the call from its Setup to its end: it reads the
//   call signalling and the H.245 tunnelled in it, and when the call is
//   over it runs CleanUp, then OnCleared, then the endpoint's
//   OnConnectionCleared, then drops the endpoint's reference.
// - The connection owns its signalling transport (shared with the endpoint
//   only while the Setup is awaited), its H.245 control, the separate H.245
//   transport and the "H245 Control" thread that reads it, the RTP session
//   of audio, and the logical channels. A channel owns a copy of its
//   capability and its codec; its media are moved by the media engine's
//   pool (mediaengine.h), or by a "Media Transmit" / "Media Receive" thread
//   of its own when its raw channel cannot be driven. CleanUp, before
//   OnCleared, ends all of it: first the H.245 thread, then the RTP session
//   leaves the engine and its sockets close (no pool thread touches it or
//   its channels after that), then the channels close and are destroyed,
//   waiting for their threads and for what they handed to the engine's
//   event thread. The RTP session object itself stays until the connection
//   is destroyed, so GetSession works in OnCleared.
// - A codec owns the application's raw channel only when it was attached
//   with auto-delete. Otherwise the application keeps it, and it must stay
//   usable until OnCleared: the media read, write and close it until
//   CleanUp is done with them. A member of the derived connection (as the
//   IVR's VoiceXML session is) lives long enough. Both codecs of a call may
//   close the same raw channel at once, from two threads; its Close must
//   allow that.
//
// What calls what, and when:
// - The signalling thread calls OnIncomingSetup, OnBuildLocalCapabilities,
//   OnAnswerCall, OnEstablished, OnCleared, and for Fast Connect and
//   tunnelled H.245 OnOpenAudioChannel and OnCallerInput. With H.245 on its
//   own connection, the H.245 thread calls OnOpenAudioChannel,
//   OnEstablished and OnCallerInput. Telephone-events and in-band tones
//   reach OnCallerInput from the engine's event thread (or a channel's
//   receiving thread), which also closes a codec whose raw channel ended.
//   So these may run on two or three threads at once.
// - ClearCall, AnsweringCall, SendUserInput and the getters may be called
//   from any thread, the application's own and the stack's (a raw channel's
//   Read may clear its call).
// - After ClearCall the call ends on its signalling thread, by the clearing
//   style asked for (by the book it may wait a moment for the remote side's
//   endSessionCommand). Until OnCleared the media still read and write the
//   raw channels and OnCallerInput may still come; no channel is opened any
//   more (OnOpenAudioChannel is not called again).
// - Once OnCleared is called, none of the stack's threads, the pool's
//   included, calls the connection, its codecs or its raw channels again. Operations called by
//   the application after that do nothing harmful (ClearCall does nothing;
//   the getters answer what the call was).
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <vector>

#include <kalcore/kalcore.h>

#include "telvane/callsignal.h"
#include "telvane/capability.h"
#include "telvane/channel.h"
#include "telvane/rtp.h"
#include "telvane/transport.h"

class H323EndPoint;
class H245Control;

class H323Connection : public PObject {
  PCLASSINFO(H323Connection, PObject)

 public:
  enum CallEndReason {
    EndedByLocalUser,           // the application cleared the call
    EndedByNoAccept,            // OnIncomingSetup refused the call
    EndedByAnswerDenied,        // OnAnswerCall refused the call
    EndedByRemoteUser,          // the remote side cleared the call
    EndedByRefusal,             // the remote side refused our call
    EndedByNoAnswer,            // the remote side did not answer in time
    EndedByTransportFail,       // the signalling connection broke
    EndedByConnectFail,         // the remote side could not be reached
    EndedByCapabilityExchange,  // no common codec
    EndedByProtocolError,       // messages we could not work with
    EndedByLocalBusy,           // no resources here for the call
    EndedByGatekeeper,          // the gatekeeper refused or dropped the call
    EndedByCallForwarded,       // forwarded to another destination (Facility callForwarded)
    NumCallEndReasons
  };
  static PString GetCallEndReasonText(CallEndReason reason);

  enum AnswerCallResponse { AnswerCallNow, AnswerCallDenied, AnswerCallPending };

  // How SendUserInput sends: H.245 alphanumeric, H.245 signal, RTP
  // telephone-events, or H.245 alphanumeric to a side that takes IA5 or
  // general strings. A way the remote side's capabilities leave out gives
  // way to one they have.
  enum SendUserInputModes {
    SendUserInputAsString,
    SendUserInputAsTone,
    SendUserInputAsRFC2833,
    SendUserInputAsIA5String,
    SendUserInputAsGeneralString,
    NumSendUserInputModes
  };
  // Where a caller's digit came from; the same digit by two of them at
  // once is one press.
  enum UserInputSources { InputFromH245String, InputFromH245Signal, InputFromRFC2833, InputFromInBand };
  // Within this of a digit, the same digit by another way is dropped.
  static constexpr int64_t UserInputDuplicateWindowMs = 300;

  // `options` is reserved; pass 0.
  H323Connection(H323EndPoint& endpoint, unsigned callReference, unsigned options = 0);
  // The stack destroys the connection once the call is over and its
  // threads have ended.
  ~H323Connection() override;

  // ---- What applications override, in the order the stack calls them ----

  // An incoming Setup; false refuses the call (Release Complete).
  virtual bool OnIncomingSetup(const H323SignalPDU& setupPDU);
  // Fills localCapabilities, in preference order. By default G.711 A-law
  // and mu-law at 64 kbit/s and every user-input capability.
  virtual void OnBuildLocalCapabilities();
  // Whether to answer now (the default), refuse, or ring until AnsweringCall.
  virtual AnswerCallResponse OnAnswerCall(const PString& callerName, const H323SignalPDU& setupPDU);
  // Once per direction: attach the raw audio channel to the codec. False
  // refuses the channel. By default there is no audio and channels are refused.
  virtual bool OnOpenAudioChannel(bool isEncoding, unsigned bufferSize, H323AudioCodec& codec);
  // The call is connected and its audio channels are open.
  virtual void OnEstablished();
  // DTMF from the remote side: one or more of 0-9 * # A-D, and ! for a flash.
  virtual bool OnCallerInput(const PString& text);
  // DTMF with the way it came; by default OnCallerInput(text).
  virtual bool OnCallerInputFrom(const PString& text, UserInputSources source);
  // The call has been cleared; the connection is destroyed after this.
  virtual void OnCleared();
  // The called side asks us to call `facility.alternativeAliasAddress`
  // and/or `facility.alternativeAddress` instead (Facility, reason
  // callForwarded). By default the call is cleared (EndedByCallForwarded);
  // placing the new call is the application's to do.
  virtual void OnCallForwarded(const H225::Facility_UUIE& facility);

  // ---- Operations ----

  // Answers a call left ringing by OnAnswerCall.
  void AnsweringCall(AnswerCallResponse response);
  // Asks the remote side to call another destination in place of this
  // call: `aliases` and/or `address`, its call signalling address (an
  // H.225.0 Facility with reason callForwarded). The remote side is to
  // clear this call and place the new one; when it has not cleared within
  // ForwardClearTimeout, the call is cleared from here (EndedByCallForwarded).
  // False, and nothing sent, without a destination or once the call is
  // clearing.
  bool ForwardCall(const H225::AliasAddresses& aliases, const std::optional<H225::TransportAddress>& address);
  static constexpr int64_t ForwardClearTimeoutMs = 5000;
  bool IsForwarded() const { return forwarded; }

  // How ClearCall ends the call with the remote side.
  enum ClearingStyles {
    // A call with H.245 sends endSessionCommand and waits for the remote
    // side's (at most the endpoint's end-session timeout) before Release
    // Complete; one without sends Release Complete.
    ClearByTheBook,
    // endSessionCommand and Release Complete together, without waiting.
    ClearAtOnce,
    // Release Complete alone.
    ClearReleaseOnly,
    // Nothing sent: the connections are reset, as when a peer crashes or
    // loses its network.
    ClearByDropping,
  };
  // Clears the call with this reason and Q.931 cause. Returns at once
  // (what waits, waits on the call's signalling thread); safe from any
  // thread, also from the media threads' raw channels. Once the call is
  // clearing, further calls do nothing.
  void ClearCall(CallEndReason reason = EndedByLocalUser, Q931::CauseValues cause = Q931::NormalCallClearing,
                 ClearingStyles style = ClearByTheBook);
  bool IsEstablished() const { return established; }
  bool IsCleared() const { return clearing; }
  CallEndReason GetCallEndReason() const;
  // The Q.931 cause the call was cleared with (ours or the remote side's).
  Q931::CauseValues GetQ931Cause() const;

  // DTMF to the remote side, in the mode set (a tone by default).
  bool SendUserInput(const PString& value);
  bool SendUserInputTone(char tone, unsigned durationMs = 100);
  void SetSendUserInputMode(SendUserInputModes mode) { sendUserInputMode = mode; }
  SendUserInputModes GetSendUserInputMode() const { return sendUserInputMode; }

  // The RTP session of a media session (1 is audio), or nullptr.
  RTP_Session* GetSession(unsigned sessionID) const;
  H323Capabilities& GetLocalCapabilities() { return localCapabilities; }
  // What the remote side's capability set told us (a copy).
  H323Capabilities GetRemoteCapabilities() const;

  H323EndPoint& GetEndPoint() const { return endpoint; }
  unsigned GetCallReference() const { return callReference; }
  const PString& GetCallToken() const { return callToken; }
  bool IsOriginating() const { return originating; }
  PString GetRemotePartyName() const;
  // The signalling peer as "ip:port".
  PString GetRemotePartyAddress() const;
  // The number the call is for (incoming: from the Setup; outgoing: dialled).
  PString GetCalledNumber() const;
  unsigned GetRemoteProtocolVersion() const { return remoteVersion; }
  bool IsH245Tunnelling() const { return h245Tunnelling; }
  // Whether H.245 runs on a TCP connection of its own, and its local port.
  bool HasSeparateH245() const;
  WORD GetH245LocalPort() const;
  // Whether the audio channels came with Fast Connect.
  bool IsFastStartAccepted() const { return fastStartAccepted; }
  PTime GetSetupTime() const { return setupTime; }
  PTime GetConnectionStartTime() const { return connectedTime; }
  // The media format of the open channel of that direction, "" when none.
  PString GetChannelFormat(bool transmit) const;
  // What became of the video we offered beside audio (video capabilities
  // among ours; the stack sends no video media): "" when none was offered,
  // "proposed" while unanswered, "not answered" (our Fast Connect video
  // proposals left out of the answer), "answered" (taken in a Fast Connect
  // answer), "refused, cause N" (our video channel's OpenLogicalChannelReject
  // cause) or "accepted" (then closed at once).
  PString GetVideoOutcome() const;

  // ---- For the gatekeeper client ----

  H225::CallIdentifier GetCallIdentifier() const;
  H225::ConferenceIdentifier GetConferenceIdentifier() const;
  // The two ends of the call signalling connection; false before it is up.
  bool GetSignallingAddresses(PIPSocket::Address& localIP, WORD& localPort, PIPSocket::Address& remoteIP,
                              WORD& remotePort) const;
  // What the gatekeeper admitted the call with.
  struct GatekeeperAdmission {
    bool admitted = false;   // an ACF came: a DRQ is due at the end
    bool routed = false;     // the gatekeeper routes the signalling
    unsigned bandwidth = 0;  // 100 bit/s, both directions
    bool disengaged = false; // the gatekeeper dropped it (no DRQ then)
  };
  GatekeeperAdmission GetAdmission() const;
  // The gatekeeper's DRQ: clears the call without a DRQ of ours.
  void OnGatekeeperDisengage();

  // ---- For the stack's other layers ----

  // A tone from RTP telephone-events.
  void OnUserInputTone(char tone, unsigned durationMs, unsigned logicalChannel, DWORD rtpTimestamp);
  // An H.245 signal indication ('!' is a hook flash).
  void OnUserInputSignal(char tone, unsigned durationMs);
  // An H.245 alphanumeric indication.
  void OnUserInputString(const PString& value);
  // A tone heard in the received audio (in-band DTMF).
  void OnUserInputInBand(char tone);
  // An encoded H.245 message to send: on the separate H.245 connection,
  // tunnelled in H.225.0, or kept until one of them is there.
  bool WriteControlPDU(const std::vector<uint8_t>& pdu);
  // The remote side's H.245 end session command.
  void OnEndSessionReceived();
  // An H.245 procedure got no answer in time.
  void OnControlProtocolTimeout(const char* procedure);
  // H.245 logical channels. The remote side opens one to us: true with the
  // ack filled, or false with the cause of the reject.
  bool OnReceivedOpenLogicalChannel(const H245::OpenLogicalChannel& olc, H245::OpenLogicalChannelAck& ack,
                                    H245::OpenLogicalChannelRejectCause& cause);
  void OnOpenLogicalChannelAck(const H245::OpenLogicalChannelAck& ack);
  void OnOpenLogicalChannelReject(unsigned number, H245::OpenLogicalChannelRejectCause cause);
  // The remote side closed a channel it opened to us.
  void OnClosedLogicalChannel(unsigned number);
  // We close a channel we opened.
  void OnClosedTransmitChannel(unsigned number);
  bool HasTransmitChannel(unsigned number) const;
  // Capability exchange or master-slave determination moved on.
  void OnControlProgress();

 protected:
  H323EndPoint& endpoint;
  // Our capabilities, filled by OnBuildLocalCapabilities.
  H323Capabilities localCapabilities;

 private:
  friend class H323EndPoint;

  // Called by the endpoint on the connection's signalling thread.
  void AttachSignalChannel(std::shared_ptr<H323TransportTCP> transport, bool isOriginating);
  void RunIncoming(std::unique_ptr<H323SignalPDU> setupPDU);
  void RunOutgoing(const H323TransportAddress& remote, const PString& number);
  void SetCallToken(const PString& token) { callToken = token; }
  // Ends the channels, the RTP session and the transport; waits for threads.
  void CleanUp();

  void SignallingLoop();
  bool HandleSignalPDU(const PBYTEArray& raw);
  void HandleSetup(const H323SignalPDU& pdu);
  void HandleCallProceeding(const H323SignalPDU& pdu);
  void HandleAlerting(const H323SignalPDU& pdu);
  void HandleConnect(const H323SignalPDU& pdu);
  void HandleReleaseComplete(const H323SignalPDU& pdu);
  void HandleFacility(const H323SignalPDU& pdu);
  void HandleStatusEnquiry(const H323SignalPDU& pdu);
  void HandleTunnelledH245(const H323SignalPDU& pdu);
  void SendAnswer(AnswerCallResponse response);
  // ARQ when registered: false when the gatekeeper refused (the call is
  // cleared then). Outgoing calls may get their destination from it.
  bool RequestAdmission(const H323SignalPDU* setupPDU, const PString& number, H323TransportAddress* destination);
  // Leaves out the codecs that do not fit in the admitted bandwidth.
  void LimitToAdmittedBandwidth();

  // Builds a message of ours with the fields every kind carries.
  void BuildPDU(H323SignalPDU& pdu, Q931::MsgTypes type, H225::H323_MessageBody::Tag tag);
  void SetEndpointType(H225::EndpointType& type) const;
  // Sends, adding the H.245 messages waiting for the tunnel when allowed.
  bool WriteSignalPDU(H323SignalPDU& pdu);
  void SendReleaseComplete(bool withEndSession);
  // Whether H.245 has gone far enough that the remote side would answer an
  // endSessionCommand.
  bool IsH245InUse() const;
  // Whether the H.245 made so far has left (not waiting for a tunnel or a
  // separate connection).
  bool IsControlFlushed() const;
  // The Release Complete held back for the remote side's endSessionCommand
  // goes now (once).
  void FinishRelease();
  // Resets the signalling and H.245 connections.
  void DropConnections();
  // While held, H.245 messages made wait to go with the next signalling message.
  void HoldTunnel(bool hold);
  void FlushTunnel();

  // Fast Connect.
  bool OpenRTPSession();
  void SelectFastStartProposals(const H225::OctetStrings& proposals);
  void BuildFastStartAnswer(H225::OctetStrings& answer) const;
  void BuildFastStartProposals(H225::OctetStrings& proposals);
  void HandleFastStartAnswer(const H225::OctetStrings& answer);
  bool OpenFastStartChannels();
  void StartChannels();
  void CheckEstablished();
  void StartControlProcedures();
  // Logical channels over H.245, for calls without Fast Connect channels.
  bool NeedsH245Channels() const { return !fastStartAccepted && !fastStartChosen; }
  bool HasH245() const { return h245Tunnelling || controlConnected; }
  SendUserInputModes ChooseUserInputMode(char tone) const;
  void SetMediaDeadline(const PTimeInterval& timeout);
  void OpenTransmitChannel();
  // Our video channel by H.245, when we offer video.
  void OpenVideoChannel();
  std::unique_ptr<H323_RTPChannel> MakeChannel(const H323Capability& capability, H323Channel::Directions direction,
                                               unsigned number, unsigned payloadType, unsigned frames);
  void StartChannel(H323Channel& channel);
  void CheckControlTimers();
  PTimeInterval ForwardDeadline() const;
  // Reports a caller's digits that are not the same press come another way.
  void ReportUserInput(const PString& tones, UserInputSources source);
  // One tone of a way that reports tones, normalised; what is no DTMF is traced and dropped.
  void ReportUserInputTone(char tone, UserInputSources source, const char* way, unsigned durationMs);

  // The separate H.245 connection.
  void StartH245Listener();
  void ConnectH245(const H225::TransportAddress& address);
  void HandleH245Address(const H323SignalPDU& pdu);
  void AddH245Address(H323SignalPDU& pdu);
  void SendStartH245Facility();
  void ControlMain(PThread&, INT);
  void StopControlChannel();

  // Thread-safe state.
  mutable PMutex connectionMutex;
  unsigned callReference;
  PString callToken;
  bool originating = false;
  std::shared_ptr<H323TransportTCP> signallingChannel;
  std::unique_ptr<H245Control> h245;
  std::unique_ptr<RTP_UDP> rtpSession;
  std::vector<std::unique_ptr<H323Channel>> channels;

  H225::CallIdentifier callIdentifier{};
  H225::ConferenceIdentifier conferenceID{};
  std::atomic<unsigned> remoteVersion{0};
  PString remotePartyName;
  PString calledNumber;
  // Flags read by other threads than the signalling one.
  std::atomic<bool> h245Tunnelling{false};
  bool earlyMediaAllowed = false;
  std::atomic<bool> remoteOfferedFastStart{false};
  std::atomic<bool> fastStartAccepted{false};
  std::atomic<bool> fastStartAnswerSent{false};
  std::atomic<bool> channelsStarted{false};
  std::atomic<bool> alertingSent{false};
  std::atomic<bool> connectSent{false};
  std::atomic<bool> connectReceived{false};
  std::atomic<bool> answerPending{false};
  std::atomic<bool> h245ProceduresStarted{false};
  // Fast Connect: we chose from the caller's proposals (incoming), we
  // proposed (outgoing), the far end answered without it.
  std::atomic<bool> fastStartChosen{false};
  std::atomic<bool> fastStartProposed{false};
  std::atomic<bool> fastStartRefused{false};
  std::atomic<bool> established{false};
  std::atomic<bool> clearing{false};
  // ForwardCall sent its Facility; the call ends by ForwardDeadline at the latest.
  std::atomic<bool> forwarded{false};
  PTimeInterval forwardDeadline;  // under clearMutex
  bool releaseSent = false;  // under signalWriteMutex
  std::atomic<bool> releaseReceived{false};
  mutable PMutex signalWriteMutex;
  std::vector<std::vector<uint8_t>> pendingTunnel;
  unsigned holdTunnel = 0;

  // The separate H.245 connection: we connect to `controlTarget`, or wait
  // on `controlListener` for the remote side. H.245 made before it is up
  // waits in `pendingControl`.
  mutable PMutex controlMutex;
  std::shared_ptr<H323TransportTCP> controlChannel;
  std::unique_ptr<PTCPSocket> controlListener;
  PIPSocket::Address controlTargetIP;
  WORD controlTargetPort = 0;
  PThread* controlThread = nullptr;
  std::vector<std::vector<uint8_t>> pendingControl;
  std::atomic<bool> controlConnected{false};
  std::atomic<bool> controlClosing{false};

  // H.245 logical channels: our next channel number, what we asked for, the
  // capabilities the remote side refused, and the deadline for the media.
  unsigned nextChannelNumber = 1;
  unsigned pendingTransmitNumber = 0;
  std::unique_ptr<H323Capability> pendingTransmit;
  std::vector<PString> refusedTransmit;
  // Our video offer (under connectionMutex).
  unsigned videoChannelNumber = 0;
  PString videoOutcome;
  bool mediaDeadlineSet = false;
  PTimeInterval mediaDeadline;

  // The caller's recent digits, for reporting each press once.
  struct RecentInput {
    char tone;
    UserInputSources source;
    PTimeInterval at;
  };
  PMutex inputMutex;
  std::vector<RecentInput> recentInput;

  // Fast Connect state: what we chose or proposed, per direction.
  struct FastStartChoice {
    std::unique_ptr<H323Capability> capability;
    H245::OpenLogicalChannel proposal;
    unsigned frames = 0;
    unsigned payloadType = 0;
  };
  FastStartChoice fastTransmit;
  FastStartChoice fastReceive;
  std::vector<H245::OpenLogicalChannel> ourProposals;

  GatekeeperAdmission admission;  // under connectionMutex
  std::atomic<bool> gatekeeperRouted{false};
  // Whether H.245 must be with the signalling peer: not for signalling a
  // gatekeeper routes, whose H.245 comes from the far end itself.
  bool H245PeerCheck() const;
  // Our addresses as messages give them: the endpoint's External Address
  // when it has one, else the address the socket is bound to.
  PIPSocket::Address OurAddress(const PIPSocket::Address& bound) const;
  H245::TransportAddress OurMediaAddress(bool control) const;
  // What the call's RTP and H.245 sockets bind to: the signalling's local
  // address, or any with an External Address.
  PIPSocket::Address BindAddress() const;
  H225::TransportAddress OurSignalAddress(WORD port) const;
  // The Release Complete reason of a refusal that knows better than the end reason.
  std::optional<H225::ReleaseCompleteReason::Tag> releaseReason;  // under clearMutex

  // How the call ended; apart from connectionMutex, which callbacks of the
  // application may hold for long.
  mutable PMutex clearMutex;
  CallEndReason callEndReason = NumCallEndReasons;
  Q931::CauseValues q931Cause = Q931::NormalCallClearing;
  SendUserInputModes sendUserInputMode = SendUserInputAsTone;
  PTime setupTime;
  PTime connectedTime;
  PTimeInterval clearDeadline;
  // Our endSessionCommand is out and Release Complete waits for the remote
  // side's until releaseDue (under clearMutex).
  std::atomic<bool> releasePending{false};
  PTimeInterval releaseDue;
};
