// The H.323 endpoint: settings shared by its calls, the call-signalling
// listeners, the connection factory and the list of calls.
//
// The endpoint owns its listeners, each with an "H323 Listener" thread that
// accepts connections; each accepted connection gets an "H225 Answer"
// thread that waits for its Setup and then runs the call as its signalling
// thread. MakeCall starts an "H225 Caller" thread for each call we place.
// These threads end by themselves; the endpoint counts them, and
// ClearAllCalls with `wait` returns only when none is left, so that no
// thread of the stack touches the endpoint after its destruction. The
// connections' own parts and threads are described in connection.h.
#pragma once

#include <algorithm>
#include <map>
#include <memory>

#include <kalcore/kalcore.h>

#include "telvane/connection.h"
#include "telvane/gkclient.h"
#include "telvane/rtp.h"
#include "telvane/transport.h"

class H323EndPoint : public PObject {
  PCLASSINFO(H323EndPoint, PObject)

 public:
  static constexpr WORD DefaultSignalPort = 1720;

  H323EndPoint();
  // Ends the listeners and clears every call, waiting until they are gone.
  // A derived endpoint does the same in its own destructor (RemoveListeners,
  // ClearAllCalls): the stack's threads call its overrides until then.
  ~H323EndPoint() override;

  // ---- Settings ----

  // Bandwidth of a call, in units of 100 bit/s.
  unsigned GetInitialBandwidth() const { return initialBandwidth; }
  void SetInitialBandwidth(unsigned bandwidth) { initialBandwidth = bandwidth; }
  // IP type-of-service byte of the RTP and RTCP packets.
  BYTE GetRtpIpTypeofService() const { return rtpIpTypeofService; }
  void SetRtpIpTypeofService(BYTE tos) { rtpIpTypeofService = tos; }
  // UDP ports for RTP (even) and RTCP (odd).
  void SetRtpIpPorts(WORD base, WORD max) { rtpPorts.Set(base, max); }
  RTP_PortRange& GetRtpIpPorts() { return rtpPorts; }

  // Written as our address in call signalling, H.245, RTP and RAS instead
  // of the address a socket is bound to, for an endpoint behind NAT whose
  // ports are forwarded from this address; "any" (the default) for none.
  void SetExternalAddress(const PIPSocket::Address& address);
  PIPSocket::Address GetExternalAddress() const;

  // The first of the local alias names.
  PString GetLocalUserName() const;
  void SetLocalUserName(const PString& name);
  PStringList GetAliasNames() const;
  void AddAliasName(const PString& name);

  // A connection that sends no Setup within this is closed.
  void SetSetupTimeout(const PTimeInterval& timeout) { setupTimeout = timeout; }
  PTimeInterval GetSetupTimeout() const { return setupTimeout; }
  // A connection that sends nothing at all within this is closed.
  void SetFirstMessageTimeout(const PTimeInterval& timeout) { firstMessageTimeout = timeout; }
  PTimeInterval GetFirstMessageTimeout() const { return firstMessageTimeout; }
  // An outgoing call not connected within this is cleared.
  void SetAnswerTimeout(const PTimeInterval& timeout) { answerTimeout = timeout; }
  PTimeInterval GetAnswerTimeout() const { return answerTimeout; }
  // Connections waiting for their Setup at most at a time, in all and from
  // one address; more are closed as they come, so that one host cannot
  // keep others' calls out. The limit in all is far above what calls
  // themselves need, as their connections wait only until their Setup.
  // Only a host's connections that have sent nothing not yet read count
  // against its share; beyond it, up to ProbationShare times as many more
  // are given ProbationMs to send their first message, unless one of its
  // silent connections has already waited longer than that.
  void SetMaxPendingConnections(unsigned count) { maxPending = count; }
  unsigned GetMaxPendingConnections() const { return maxPending; }
  void SetMaxPendingPerAddress(unsigned count) { maxPendingPerAddress = count; }
  unsigned GetMaxPendingPerAddress() const { return maxPendingPerAddress; }
  // Calls in progress at most (0: no limit). Beyond it a new Setup is
  // refused at once with Release Complete, cause 42 (switching equipment
  // congestion), and the calls in progress go on undisturbed.
  void SetMaxCalls(unsigned count) { maxCalls = count; }
  unsigned GetMaxCalls() const { return maxCalls; }
  // Setups refused for that limit so far.
  uint64_t GetCallsRefusedAtLimit() const { return refusedAtLimit; }
  // Whether our calls and answers offer H.245 tunnelling.
  void DisableH245Tunnelling(bool disable) { tunnellingDisabled = disable; }
  bool IsH245TunnellingDisabled() const { return tunnellingDisabled || protocolVersion < 2; }
  // Whether our calls propose Fast Connect.
  void DisableFastStart(bool disable) { fastStartDisabled = disable; }
  bool IsFastStartDisabled() const { return fastStartDisabled || protocolVersion < 2; }
  // How our calls that do not tunnel get a separate H.245 connection: by
  // connecting to the address the far end gives, listening on one we give
  // in the Setup, or asking with a Facility (startH245) once the far end
  // has answered without an address.
  enum SeparateH245Modes { H245ToRemoteAddress, H245AddressInSetup, H245ByFacility };
  void SetSeparateH245Mode(SeparateH245Modes mode) { separateH245Mode = mode; }
  SeparateH245Modes GetSeparateH245Mode() const { return separateH245Mode; }
  // The H.225.0 version our messages claim, 1 to 4. Version 1 has neither
  // Fast Connect nor tunnelling and sends only what version 1 knew.
  void SetProtocolVersion(unsigned version) { protocolVersion = std::clamp(version, 1u, 4u); }
  unsigned GetProtocolVersion() const { return protocolVersion; }
  // A separate H.245 connection that is not made within this clears a call
  // that needs it (Q.931 cause 102, recovery on timer expiry).
  void SetH245ConnectTimeout(const PTimeInterval& timeout) { h245ConnectTimeout = timeout; }
  PTimeInterval GetH245ConnectTimeout() const { return h245ConnectTimeout; }
  // A call without Fast Connect channels whose capability exchange and
  // logical channels are not done within this of its H.245 start is
  // cleared (cause 102).
  void SetCapabilityExchangeTimeout(const PTimeInterval& timeout) { capabilityExchangeTimeout = timeout; }
  // A call we clear waits this long for the remote side's endSessionCommand
  // before its Release Complete; 0 does not wait.
  void SetEndSessionTimeout(const PTimeInterval& timeout) { endSessionTimeout = timeout; }
  PTimeInterval GetEndSessionTimeout() const { return endSessionTimeout; }
  // Set once the endpoint is being destroyed.
  bool IsShuttingDown() const { return shuttingDown; }
  // Whether a separate H.245 connection must be with the host of the call
  // signalling (on by default): a caller cannot then make us connect to
  // another host, nor can another host take over the call's control channel.
  // Off for signalling routed through a gatekeeper with H.245 direct.
  void SetH245PeerCheck(bool check) { h245PeerCheck = check; }
  bool GetH245PeerCheck() const { return h245PeerCheck; }
  PTimeInterval GetCapabilityExchangeTimeout() const { return capabilityExchangeTimeout; }

  // What the endpoint tells a gatekeeper it is (RRQ endpointVendor).
  void SetProductInfo(const PString& name, const PString& version);
  PString GetProductName() const;
  PString GetProductVersion() const;

  // ---- Gatekeeper ----

  // Registers with the gatekeeper of `settings` (aliases, when none are
  // given, are the local alias names; call signalling addresses, the
  // listeners'). Settings equal to those in use keep the registration as
  // it is; others unregister first (URQ) and register anew. False when the
  // gatekeeper address or the RAS socket is unusable.
  bool SetGatekeeper(const H323GatekeeperClient::Settings& settings);
  // Unregisters and forgets the gatekeeper. A derived endpoint calls this
  // in its own destructor, as the gatekeeper client calls its overrides.
  void RemoveGatekeeper();
  std::shared_ptr<H323GatekeeperClient> GetGatekeeper() const;
  // Whether signalling from this address comes through our gatekeeper.
  bool IsGatekeeperAddress(const PIPSocket::Address& address) const;
  // RAS timing of gatekeepers started from now on (see H323GatekeeperClient).
  void SetGatekeeperTiming(const PTimeInterval& requestTimeout, unsigned tries, const PTimeInterval& retryFirst,
                           const PTimeInterval& retryMax);
  // The registration changed state (on a RAS thread).
  virtual void OnRegistrationState(const H323GatekeeperClient::Status& status);

  // ---- Listeners ----

  // "%s:%u+" style: host or "*", port, "+" to reuse the address.
  bool StartListener(const H323TransportAddress& address);
  // Opens a listener on `address` in place of the ones there are, which are
  // closed once it is open and stay open when it cannot be: false then,
  // with the system's reason in `error`.
  bool ReplaceListeners(const H323TransportAddress& address, PString& error);
  void RemoveListeners();
  bool HasListener() const;
  // The local port of the first listener, 0 when there is none.
  WORD GetListenerPort() const;
  std::vector<H323TransportAddress> GetListenerAddresses() const;

  // ---- Calls ----

  // The connection factory, called by the stack for every new call.
  virtual H323Connection* CreateConnection(unsigned callReference);

  // Places a call to "host[:port]" for `number` (may be empty); `token`
  // names the call. False when no call could be started.
  bool MakeCall(const H323TransportAddress& remote, const PString& number, PString& token);
  std::shared_ptr<H323Connection> FindConnection(const PString& token) const;
  bool ClearCall(const PString& token, H323Connection::CallEndReason reason = H323Connection::EndedByLocalUser);
  // Clears every call, endSessionCommand and Release Complete at once (an
  // endpoint going away waits for no answer); with `wait`, returns when
  // they are all gone.
  void ClearAllCalls(H323Connection::CallEndReason reason = H323Connection::EndedByLocalUser, bool wait = true);
  PStringList GetAllConnections() const;
  PINDEX GetConnectionCount() const;

  // A call has ended (after OnCleared, before it is destroyed).
  virtual void OnConnectionCleared(H323Connection& connection);

  // Refuses a call that has no connection: Release Complete on `transport`
  // for that call reference.
  static bool SendRefusal(H323TransportTCP& transport, unsigned callReference, Q931::CauseValues cause,
                          const H225::CallIdentifier& callIdentifier);

 protected:
  unsigned initialBandwidth = 1280;  // two G.711 directions
  BYTE rtpIpTypeofService = 0xb8;    // DSCP EF
  PStringList localAliasNames;

 private:
  void OnAccept(PTCPSocket* socket);
  void HandleIncoming(const std::shared_ptr<H323TransportTCP>& transport, bool probation);
  void FinishCall(const std::shared_ptr<H323Connection>& connection);
  void ThreadEnded();
  // A host's connections awaiting their Setup: those that have sent
  // nothing unread, whether one of those has waited longer than a
  // probation, and those on probation (connectionsMutex held).
  struct HostPending {
    unsigned silent = 0;
    bool longSilent = false;
    unsigned onProbation = 0;
  };
  HostPending PendingFrom(const PIPSocket::Address& source) const;
  // Takes a connection awaiting its Setup off the lists (connectionsMutex held).
  void ErasePending(const std::shared_ptr<H323TransportTCP>& transport);
  unsigned NewCallReference();
  PString NewCallToken(unsigned callReference);
  void AddConnection(const std::shared_ptr<H323Connection>& connection);
  void RemoveConnection(const PString& token);

  mutable PMutex settingsMutex;
  RTP_PortRange rtpPorts;
  PTimeInterval setupTimeout{0, 30};
  PTimeInterval answerTimeout{0, 60};
  std::atomic<unsigned> maxCalls{0};
  // Incoming calls admitted and not yet among `connections`.
  unsigned admitting = 0;
  std::atomic<uint64_t> refusedAtLimit{0};
  PTimeInterval firstMessageTimeout{0, 5};
  std::atomic<unsigned> maxPending{1024};
  std::atomic<unsigned> maxPendingPerAddress{16};
  // Beyond its share a host may have this many times as many connections
  // more, each given this long for its first message.
  static constexpr unsigned ProbationShare = 4;
  static constexpr int ProbationMs = 250;
  bool tunnellingDisabled = false;
  bool fastStartDisabled = false;
  SeparateH245Modes separateH245Mode = H245ToRemoteAddress;
  unsigned protocolVersion = 4;
  PTimeInterval h245ConnectTimeout{0, 30};
  bool h245PeerCheck = true;
  PTimeInterval capabilityExchangeTimeout{0, 30};
  PTimeInterval endSessionTimeout{0, 2};

  PIPSocket::Address externalAddress;
  PString productName = "Telvane";
  PString productVersion = "1";

  mutable PMutex gatekeeperMutex;
  std::shared_ptr<H323GatekeeperClient> gatekeeper;
  struct {
    PTimeInterval requestTimeout{0, 3};
    unsigned tries = 3;
    PTimeInterval retryFirst{0, 2};
    PTimeInterval retryMax{0, 60};
  } gatekeeperTiming;

  mutable PMutex listenersMutex;
  std::vector<std::unique_ptr<H323Listener>> listeners;

  mutable PMutex connectionsMutex;
  std::map<PString, std::shared_ptr<H323Connection>> connections;
  // Connections awaiting their Setup: since when, and whether beyond their
  // host's share, given only a short time to speak.
  struct Pending {
    PTimeInterval since;
    bool probation = false;
  };
  std::map<std::shared_ptr<H323TransportTCP>, Pending> pendingTransports;
  std::map<PString, unsigned> pendingPerAddress;
  unsigned pendingRefused = 0;
  unsigned signallingThreads = 0;
  PSyncPoint threadEnded;
  std::atomic<bool> shuttingDown{false};
  unsigned nextCallReference;
  unsigned callCount = 0;
};
