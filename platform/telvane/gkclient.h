// The endpoint's side of H.225.0 RAS: finding a gatekeeper, registering
// with it and keeping the registration alive, asking admission for each
// call and disengaging at its end, and answering what the gatekeeper asks.
//
// One UDP socket; a receiving thread answers the gatekeeper's own requests
// (URQ, IRQ, DRQ, BRQ) and hands replies to the transaction waiting for
// them; a worker thread registers, keeps alive, retries with back-off over
// the alternate gatekeepers, sends the DRQs of ended calls and the IRRs a
// gatekeeper asked to have regularly. Admission requests run on the call's
// own thread. Only the gatekeeper's address is listened to once one is
// known: another host can neither unregister us nor drop our calls.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

#include <kalcore/kalcore.h>

#include "telvane/asn/h225ras.h"
#include "telvane/q931.h"

class H323EndPoint;
class H323Connection;
class H323SignalPDU;

class H323GatekeeperClient : public PObject {
  PCLASSINFO(H323GatekeeperClient, PObject)

 public:
  struct Settings {
    // "*": discovery by multicast GRQ; otherwise "host[:port]" (port 1719).
    PString gatekeeper;
    // Asked for in GRQ and RRQ when not empty.
    PString identifier;
    // The endpoint's aliases: h323-IDs, and E.164 numbers as dialledDigits.
    PStringList names;
    PStringList numbers;
    // Seconds asked for; 0 leaves it to the gatekeeper.
    unsigned timeToLive = 0;
    // Where callers reach us, as written in RRQ (the first is the main one).
    std::vector<H225::TransportAddress> callSignalAddresses;
    bool operator==(const Settings&) const;
  };

  enum States {
    Idle,          // not started, or stopped
    Discovering,   // GRQ sent, no gatekeeper yet
    Registering,   // RRQ sent
    Registered,
    Refused,       // GRJ or RRJ: retried after a while
    Lost,          // no answer: retried after a while, alternates first
    Unregistered,  // the gatekeeper unregistered us: registering again
    NumStates
  };
  static const char* GetStateName(States state);

  struct Status {
    States state = Idle;
    PString gatekeeperIdentifier;
    PString gatekeeperAddress;   // "ip:port" of the gatekeeper's RAS
    PString endpointIdentifier;  // given by RCF
    PString reason;              // why the last refusal, loss or unregistration
    unsigned timeToLive = 0;     // seconds, as the gatekeeper granted
    PTime since;                 // when the state was entered
    unsigned registrations = 0;  // full registrations confirmed
    unsigned admissionsConfirmed = 0;
    unsigned admissionsRejected = 0;
  };

  // What the gatekeeper said to an ARQ.
  struct Admission {
    bool asked = false;     // an ARQ was answered (false: not registered, or no answer)
    unsigned bandwidth = 0;  // granted, 100 bit/s for both directions
    bool routed = false;     // callModel gatekeeperRouted
    H225::TransportAddress destination;  // ACF destCallSignalAddress
    unsigned irrFrequency = 0;           // seconds; 0: no regular IRR
    // Of a refusal: the ARJ reason and what the call is cleared with.
    PString reason;
    Q931::CauseValues cause = Q931::NormalCallClearing;
    H225::ReleaseCompleteReason::Tag releaseReason = H225::ReleaseCompleteReason::Tag::undefinedReason;
  };

  explicit H323GatekeeperClient(H323EndPoint& endpoint);
  // Stops (URQ) when still running.
  ~H323GatekeeperClient() override;

  // Opens the RAS socket on `bind` (any port) and starts registering.
  // False for a gatekeeper address that does not resolve or a socket that
  // cannot be opened.
  bool Start(const Settings& settings, const PIPSocket::Address& bind);
  // Sends the DRQs still waiting, unregisters (URQ) and ends the threads.
  void Stop();
  const Settings& GetSettings() const { return settings; }

  Status GetStatus() const;
  bool IsRegistered() const;
  // Whether `address` is the gatekeeper's: signalling from there is routed
  // by it.
  bool IsGatekeeperAddress(const PIPSocket::Address& address) const;

  // ARQ for an incoming call (answerCall) or one we place. True when the
  // call may go on: admitted, or nothing to ask (not registered, or the
  // gatekeeper did not answer, traced). False with `result` filled when
  // the gatekeeper refused it.
  bool AdmitIncoming(H323Connection& connection, const H323SignalPDU& setupPDU, unsigned bandwidth, Admission& result);
  bool AdmitOutgoing(H323Connection& connection, const PString& number, const H225::TransportAddress* destination,
                     unsigned bandwidth, Admission& result);
  // DRQ for an admitted call that ended; sent by the worker.
  void Disengage(H323Connection& connection);

  // The reject reason of an ARJ, and the Q.931 cause and Release Complete
  // reason that a call it refuses is cleared with.
  static void MapAdmissionReject(const H225::Reason<H225::AdmissionRejectReason>& reason, Admission& result);
  // The bandwidth a call with this audio codec takes, both directions, in
  // 100 bit/s (what ARQ asks and ACF grants).
  static unsigned GetBandwidth(const PString& formatName);
  static PString RegistrationRejectText(const H225::Reason<H225::RegistrationRejectReason>& reason);

  // ---- Timing, settable for tests ----

  // Each request waits this for its answer and is sent this many times in
  // all: by default 3 s and 3 (H.225.0's retry count of 2). Set before Start.
  void SetRequestTimeout(const PTimeInterval& timeout, unsigned tries);
  // A failed registration is tried again after `first`, doubling up to `max`.
  void SetRetryInterval(const PTimeInterval& first, const PTimeInterval& max);
  // Where GRQ goes for discovery; 224.0.1.41:1718 unless a test sets another.
  static void SetDiscoveryAddress(const PIPSocket::Address& address, WORD port);

 private:
  using Clock = std::chrono::steady_clock;
  struct Target {
    PIPSocket::Address ip;
    WORD port = 0;
    PString Text() const;
  };
  struct PendingRequest {
    uint16_t seq = 0;
    H225::RasMessage::Tag confirm{}, reject{};
    H225::RasMessage reply;
    bool answered = false;
    Target from;
    bool anySource = false;
    Clock::time_point extendedTo;  // a RIP moved the deadline
  };
  struct DisengageInfo {
    H225::DisengageRequest drq;
  };
  enum class Answer { Confirmed, Rejected, NoAnswer };

  void ReceiveMain(PThread&, INT);
  void WorkerMain(PThread&, INT);
  // One request, repeated until answered; `reply` gets the answer.
  // `tries` 0: as set.
  Answer Transact(H225::RasMessage& request, const Target& to, H225::RasMessage& reply, bool anySource = false,
                 unsigned tries = 0);
  bool Send(const H225::RasMessage& message, const Target& to);
  void HandleRequest(const H225::RasMessage& message, const Target& from, const uint8_t* raw, size_t size);
  void SendInfoResponse(uint16_t seq, uint16_t callReference, const H225::CallIdentifier* callIdentifier,
                        const Target& to, bool unsolicited);

  // The worker's steps.
  bool Discover();
  bool Register(bool keepAlive);
  void Unregister();
  void SendDisengages(unsigned tries = 0);
  void SendRegularInfo();
  void NextGatekeeper();
  void SetState(States state, const PString& reason = PString());
  void Wake();

  // The parts every message we send carries.
  H225::TransportAddress OurRasAddress() const;
  H225::AliasAddresses OurAliases() const;
  void FillEndpointType(H225::EndpointType& type) const;
  void FillVendor(H225::VendorIdentifier& vendor) const;
  uint16_t NextSequenceNumber();
  bool AskAdmission(H323Connection& connection, H225::AdmissionRequest& arq, Admission& result);

  H323EndPoint& endpoint;
  Settings settings;
  PUDPSocket socket;
  PIPSocket::Address localAddress;  // written as ours in RAS messages
  std::vector<H225::TransportAddress> callSignal;  // as RRQ gives them
  PThread* receiver = nullptr;
  PThread* worker = nullptr;
  std::atomic<bool> ending{false};    // the worker unregisters and ends
  std::atomic<bool> stopping{false};  // the receiver ends

  PTimeInterval requestTimeout{0, 3};
  std::atomic<unsigned> requestTries{3};
  PTimeInterval retryFirst{0, 2};
  PTimeInterval retryMax{0, 60};

  // Everything below under `mutex`.
  mutable std::mutex mutex;
  std::condition_variable answered;  // a pending request got its reply
  std::condition_variable wake;      // the worker has something to do
  bool wakeUp = false;
  std::map<uint16_t, PendingRequest*> pending;
  uint16_t nextSeq;
  Status status;
  Target configured;  // the gatekeeper we were given (port 0: discovery)
  Target gatekeeper;  // the one we talk to (port 0: none yet)
  H225::GatekeeperIdentifier gatekeeperId;
  H225::EndpointIdentifier endpointId;
  std::vector<H225::AlternateGK> alternates;
  size_t alternateIndex = 0;  // next alternate to try
  bool needDiscovery = false;
  bool needRegistration = true;
  unsigned failures = 0;
  Clock::time_point nextAttempt;   // of the next registration attempt
  Clock::time_point keepAliveDue;  // of the next keep-alive (max: none)
  std::deque<DisengageInfo> disengages;
  // Calls with a regular IRR asked for: token, interval (s), next tick.
  struct RegularInfo {
    unsigned interval = 0;
    Clock::time_point due;
  };
  std::map<PString, RegularInfo> regularInfo;
};
