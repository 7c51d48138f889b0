// A gatekeeper for tests, built on the stack's RAS messages: it answers
// discovery, registers endpoints (refusing them when told to), admits or
// refuses calls and routes them to the endpoints registered under the
// number asked for, and can unregister an endpoint, ask it about its calls
// or drop one. It keeps every datagram both ways, for tshark to judge.
//
//   TestGatekeeper gk;                      // 127.0.0.1, a free port
//   endpoint.SetGatekeeper({gk.Address()}); // ... registers
//   gk.WaitFor(H225::RasMessage::Tag::registrationRequest, 1, 5000);
//   gk.rejectAdmission = H225::AdmissionRejectReason::requestDenied;
//   auto result = gk.Decode();              // every datagram, as RAS on 1719
//   EXPECT_TRUE(result.Clean()) << result.Problems();
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <telvane/h323.h>

#include "tshark_check.h"

class TestGatekeeper {
 public:
  // Listens on 127.0.0.1:`port` (a free one when 0).
  explicit TestGatekeeper(WORD port = 0);
  ~TestGatekeeper();

  // Stop loses every registration, as a gatekeeper that goes down does;
  // Start opens the same port again.
  bool Start();
  void Stop();
  WORD Port() const { return port; }
  PString Address() const { return "127.0.0.1:" + PString::Num(unsigned(port)); }

  // ---- Behaviour ----
  std::atomic<bool> answer{true};  // false: silent, as if gone
  std::optional<H225::GatekeeperRejectReason> rejectDiscovery;
  std::optional<H225::RegistrationRejectReason> rejectRegistration;
  std::optional<H225::AdmissionRejectReason> rejectAdmission;
  unsigned timeToLive = 0;      // granted; 0: what was asked
  uint32_t grantBandwidth = 0;  // granted; 0: what was asked
  unsigned irrFrequency = 0;    // asked for in ACF; 0: none
  std::vector<H225::AlternateGK> alternates;  // named in GCF and RCF
  PString identifier = "TestGK";

  // ---- What happened ----
  struct Record {
    bool received = false;  // from an endpoint
    PIPSocket::Address ip;
    WORD port = 0;
    std::vector<uint8_t> bytes;
    H225::RasMessage message;
  };
  std::vector<Record> Messages() const;
  std::vector<H225::RasMessage> Received(H225::RasMessage::Tag tag) const;
  size_t Count(H225::RasMessage::Tag tag) const;
  // Waits until `count` messages of this kind came in.
  bool WaitFor(H225::RasMessage::Tag tag, size_t count, int timeoutMs) const;

  struct Registration {
    PString endpointId;
    H225::AliasAddresses aliases;
    H225::TransportAddresses callSignal;
    PIPSocket::Address rasIP;
    WORD rasPort = 0;
  };
  std::vector<Registration> Registrations() const;
  bool WaitRegistrations(size_t count, int timeoutMs) const;

  // ---- Asking the endpoints ----
  bool SendUnregister(const Registration& endpoint);
  bool SendInfoRequest(const Registration& endpoint, uint16_t callReference);
  bool SendDisengage(const Registration& endpoint, const H225::CallIdentifier& call, uint16_t callReference);

  // Every datagram kept, as RAS between each endpoint and port 1719.
  TsharkCheck::Result Decode() const;

 private:
  void Run();
  void Handle(const H225::RasMessage& message, const PIPSocket::Address& ip, WORD fromPort);
  bool Send(H225::RasMessage& message, const PIPSocket::Address& ip, WORD toPort);
  H225::TransportAddress OurAddress() const;

  WORD port;
  PUDPSocket socket;
  std::thread thread;
  std::atomic<bool> running{false};
  mutable std::mutex mutex;
  std::vector<Record> records;
  std::map<std::u16string, Registration> registered;  // by endpoint identifier
  unsigned nextEndpoint = 1;
  uint16_t nextSeq = 1;
  size_t nextRoute = 0;
};
