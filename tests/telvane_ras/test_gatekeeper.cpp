/*
 * Answers RAS requests on one UDP socket from a background thread and keeps what it exchanged. Run
 * reads a datagram, decodes and records it, then hands it to Handle if it decoded and answering is
 * on. Handle builds a reply from the behaviour settings and the registration table and gives it to
 * Send, which records and writes it. Tests, on their own thread, send requests through Send too
 * and poll copies of the records and the table. One mutex guards records, table and counters; it
 * is not recursive, so no caller of Send may hold it.
 */
#include "test_gatekeeper.h"

#include <chrono>

#include "test_ports.h"

using Tag = H225::RasMessage::Tag;

namespace {

bool ToIP(const H225::TransportAddress& address, PIPSocket::Address& ip, WORD& port) {
  std::array<uint8_t, 4> bytes;
  uint16_t p;
  if (!address.GetIPv4(bytes, p))
    return false;
  ip = PIPSocket::Address(bytes[0], bytes[1], bytes[2], bytes[3]);
  port = p;
  return true;
}

// The tag has to match as well as the text, so the dialled digits 7000 are not the H.323 ID 7000.
bool SameAlias(const H225::AliasAddress& a, const H225::AliasAddress& b) {
  return a.tag == b.tag && a.text == b.text && a.h323_ID == b.h323_ID;
}

}  // namespace

TestGatekeeper::TestGatekeeper(WORD p) : port(p != 0 ? p : WORD(test_ports::FreePort())) { Start(); }

TestGatekeeper::~TestGatekeeper() { Stop(); }

bool TestGatekeeper::Start() {
  if (running)
    return true;
  if (!socket.Listen(PIPSocket::Address(127, 0, 0, 1), port))
    return false;
  // Bounds each blocking read, so Run looks at the running flag about every 100 ms even when
  // nothing arrives, and Stop's join is not held up.
  socket.SetReadTimeout(PTimeInterval(100));
  // Set before the thread starts, or Run could find it false and return at once.
  running = true;
  thread = std::thread([this] { Run(); });
  return true;
}

void TestGatekeeper::Stop() {
  if (!running)
    return;
  running = false;
  // The thread may still be inside ReadFrom, so the socket is closed only after the join.
  thread.join();
  socket.Close();
  std::lock_guard<std::mutex> lock(mutex);
  registered.clear();
}

void TestGatekeeper::Run() {
  std::vector<uint8_t> buffer(65536);
  while (running) {
    PIPSocket::Address ip;
    WORD from = 0;
    if (!socket.ReadFrom(buffer.data(), PINDEX(buffer.size()), ip, from))
      continue;
    Record record;
    record.received = true;
    record.ip = ip;
    record.port = from;
    record.bytes.assign(buffer.begin(), buffer.begin() + socket.GetLastReadCount());
    const bool decoded = H225::Decode(record.bytes.data(), record.bytes.size(), record.message);
    {
      // Kept before Handle acts on it, so a test woken by WaitFor may run before the registration
      // table has changed; WaitRegistrations waits for the table itself. A datagram that failed to
      // decode is kept as well, for tshark to see.
      std::lock_guard<std::mutex> lock(mutex);
      records.push_back(record);
    }
    if (decoded && answer)
      Handle(record.message, ip, from);
  }
}

H225::TransportAddress TestGatekeeper::OurAddress() const { return H225::TransportAddress::IPv4({127, 0, 0, 1}, port); }

bool TestGatekeeper::Send(H225::RasMessage& message, const PIPSocket::Address& ip, WORD toPort) {
  Record record;
  record.ip = ip;
  record.port = toPort;
  record.message = message;
  if (!H225::Encode(message, record.bytes))
    return false;
  {
    std::lock_guard<std::mutex> lock(mutex);
    // Recorded before it is written, or the endpoint's answer could land in the records ahead of
    // the message it answers.
    records.push_back(record);
  }
  return socket.WriteTo(record.bytes.data(), PINDEX(record.bytes.size()), ip, toPort);
}

// Builds one reply, or none for messages that need no answer. The cases that use the table take
// the lock inside their own braces, so leaving the switch frees the mutex before Send takes it.
void TestGatekeeper::Handle(const H225::RasMessage& message, const PIPSocket::Address& ip, WORD from) {
  H225::RasMessage reply;
  const auto id = identifier.AsUCS2();
  switch (message.tag) {
    case Tag::gatekeeperRequest: {
      const auto& grq = message.gatekeeperRequest;
      if (rejectDiscovery) {
        reply.tag = Tag::gatekeeperReject;
        reply.gatekeeperReject.requestSeqNum = grq.requestSeqNum;
        reply.gatekeeperReject.protocolIdentifier = H225::ProtocolId();
        reply.gatekeeperReject.gatekeeperIdentifier = id;
        reply.gatekeeperReject.rejectReason = *rejectDiscovery;
      } else {
        reply.tag = Tag::gatekeeperConfirm;
        auto& gcf = reply.gatekeeperConfirm;
        gcf.requestSeqNum = grq.requestSeqNum;
        gcf.protocolIdentifier = H225::ProtocolId();
        gcf.gatekeeperIdentifier = id;
        gcf.rasAddress = OurAddress();
        if (!alternates.empty())
          gcf.alternateGatekeeper = alternates;
      }
      break;
    }
    case Tag::registrationRequest: {
      const auto& rrq = message.registrationRequest;
      std::lock_guard<std::mutex> lock(mutex);
      // Looked at before keepAlive, so it also refuses the refresh of an endpoint already
      // registered, whose entry stays in the table.
      if (rejectRegistration) {
        reply.tag = Tag::registrationReject;
        auto& rrj = reply.registrationReject;
        rrj.requestSeqNum = rrq.requestSeqNum;
        rrj.protocolIdentifier = H225::ProtocolId();
        rrj.rejectReason = *rejectRegistration;
        if (*rejectRegistration == H225::RegistrationRejectReason::duplicateAlias && rrq.terminalAlias)
          rrj.rejectReason.aliases = *rrq.terminalAlias;
        rrj.gatekeeperIdentifier = id;
        break;
      }
      std::u16string endpointId;
      if (rrq.keepAlive) {
        // A keep-alive names its registration only by identifier. Once Stop has cleared the table
        // that identifier is unknown, and this reason tells the endpoint to register in full
        // again.
        if (!rrq.endpointIdentifier || registered.count(*rrq.endpointIdentifier) == 0) {
          reply.tag = Tag::registrationReject;
          reply.registrationReject.requestSeqNum = rrq.requestSeqNum;
          reply.registrationReject.protocolIdentifier = H225::ProtocolId();
          reply.registrationReject.rejectReason = H225::RegistrationRejectReason::fullRegistrationRequired;
          break;
        }
        endpointId = *rrq.endpointIdentifier;
      } else {
        // Each full registration takes the next number, EP1 then EP2, even when the endpoint is
        // already listed; Stop does not reset the count.
        endpointId = PString::Printf("EP%u", nextEndpoint++).AsUCS2();
        Registration& r = registered[endpointId];
        r.endpointId = PString::FromUCS2(endpointId);
        r.aliases = rrq.terminalAlias.value_or(H225::AliasAddresses());
        r.callSignal = rrq.callSignalAddress;
        // Without an IPv4 RAS address in the request, the datagram's source is where later
        // requests go.
        if (rrq.rasAddress.empty() || !ToIP(rrq.rasAddress.front(), r.rasIP, r.rasPort)) {
          r.rasIP = ip;
          r.rasPort = from;
        }
      }
      reply.tag = Tag::registrationConfirm;
      auto& rcf = reply.registrationConfirm;
      rcf.requestSeqNum = rrq.requestSeqNum;
      rcf.protocolIdentifier = H225::ProtocolId();
      rcf.callSignalAddress = {OurAddress()};
      rcf.gatekeeperIdentifier = id;
      rcf.endpointIdentifier = endpointId;
      // With timeToLive set to 2, a request for 60 is granted 2; at 0 it is granted the 60, and if
      // none was asked for the field is left out.
      if (timeToLive != 0)
        rcf.timeToLive = timeToLive;
      else if (rrq.timeToLive)
        rcf.timeToLive = rrq.timeToLive;
      if (!alternates.empty())
        rcf.alternateGatekeeper = alternates;
      rcf.willRespondToIRR = true;
      break;
    }
    case Tag::unregistrationRequest: {
      const auto& urq = message.unregistrationRequest;
      std::lock_guard<std::mutex> lock(mutex);
      if (urq.endpointIdentifier && registered.erase(*urq.endpointIdentifier) > 0) {
        reply.tag = Tag::unregistrationConfirm;
        reply.unregistrationConfirm.requestSeqNum = urq.requestSeqNum;
      } else {
        reply.tag = Tag::unregistrationReject;
        reply.unregistrationReject.requestSeqNum = urq.requestSeqNum;
        reply.unregistrationReject.rejectReason = H225::UnregRejectReason::notCurrentlyRegistered;
      }
      break;
    }
    case Tag::unregistrationConfirm: {
      // The answer to our URQ: that endpoint is gone.
      std::lock_guard<std::mutex> lock(mutex);
      // A UCF carries no endpoint identifier, so the entry is found by the address it came from.
      // erase invalidates the iterator, hence the break.
      for (auto it = registered.begin(); it != registered.end(); ++it)
        if (it->second.rasIP == ip && it->second.rasPort == from) {
          registered.erase(it);
          break;
        }
      return;
    }
    case Tag::admissionRequest: {
      const auto& arq = message.admissionRequest;
      std::lock_guard<std::mutex> lock(mutex);
      auto admitReject = [&](H225::AdmissionRejectReason reason) {
        reply.tag = Tag::admissionReject;
        reply.admissionReject.requestSeqNum = arq.requestSeqNum;
        reply.admissionReject.rejectReason = reason;
      };
      if (registered.count(arq.endpointIdentifier) == 0) {
        admitReject(H225::AdmissionRejectReason::callerNotRegistered);
        break;
      }
      if (rejectAdmission) {
        admitReject(*rejectAdmission);
        break;
      }
      H225::TransportAddress destination;
      // The answering side gets its own signalling address back; only a caller's request needs
      // routing.
      if (arq.answerCall) {
        destination = registered[arq.endpointIdentifier].callSignal.empty()
                          ? OurAddress()
                          : registered[arq.endpointIdentifier].callSignal.front();
      } else if (arq.destCallSignalAddress) {
        destination = *arq.destCallSignalAddress;
      } else {
        // The endpoints registered under the number, in turn.
        std::vector<const Registration*> matches;
        // Only the first destination alias is compared. Leaving the inner loop on a match lists a
        // registration once however many of its aliases fit, and those without a signalling
        // address are passed over because front() is taken below.
        for (const auto& [key, r] : registered)
          for (const auto& alias : r.aliases)
            if (arq.destinationInfo && !arq.destinationInfo->empty() && SameAlias(alias, arq.destinationInfo->front()) &&
                !r.callSignal.empty()) {
              matches.push_back(&r);
              break;
            }
        if (matches.empty()) {
          admitReject(H225::AdmissionRejectReason::calledPartyNotRegistered);
          break;
        }
        // With two matches the counter 0, 1, 2, 3 picks the first, second, first, second. It is
        // shared by all numbers, and the order is that of the identifiers as strings.
        destination = matches[nextRoute++ % matches.size()]->callSignal.front();
      }
      reply.tag = Tag::admissionConfirm;
      auto& acf = reply.admissionConfirm;
      acf.requestSeqNum = arq.requestSeqNum;
      acf.bandWidth = grantBandwidth != 0 ? grantBandwidth : arq.bandWidth;
      acf.callModel = H225::CallModel::direct;
      acf.destCallSignalAddress = destination;
      if (irrFrequency != 0)
        acf.irrFrequency = uint16_t(irrFrequency);
      acf.willRespondToIRR = false;
      break;
    }
    case Tag::disengageRequest:
      reply.tag = Tag::disengageConfirm;
      reply.disengageConfirm.requestSeqNum = message.disengageRequest.requestSeqNum;
      break;
    default:
      return;  // IRR, DCF, XRS and the like: kept, nothing to answer
  }
  Send(reply, ip, from);
}

// The entry stays in the table until the endpoint's UCF reaches Handle, so wait for that before
// counting registrations.
bool TestGatekeeper::SendUnregister(const Registration& endpoint) {
  H225::RasMessage urq(Tag::unregistrationRequest);
  {
    std::lock_guard<std::mutex> lock(mutex);
    urq.unregistrationRequest.requestSeqNum = nextSeq++;
  }
  urq.unregistrationRequest.callSignalAddress = endpoint.callSignal;
  urq.unregistrationRequest.endpointIdentifier = endpoint.endpointId.AsUCS2();
  urq.unregistrationRequest.gatekeeperIdentifier = identifier.AsUCS2();
  urq.unregistrationRequest.reason = H225::UnregRequestReason::maintenance;
  return Send(urq, endpoint.rasIP, endpoint.rasPort);
}

bool TestGatekeeper::SendInfoRequest(const Registration& endpoint, uint16_t callReference) {
  H225::RasMessage irq(Tag::infoRequest);
  {
    std::lock_guard<std::mutex> lock(mutex);
    irq.infoRequest.requestSeqNum = nextSeq++;
  }
  irq.infoRequest.callReferenceValue = callReference;
  return Send(irq, endpoint.rasIP, endpoint.rasPort);
}

bool TestGatekeeper::SendDisengage(const Registration& endpoint, const H225::CallIdentifier& call,
                                   uint16_t callReference) {
  H225::RasMessage drq(Tag::disengageRequest);
  auto& request = drq.disengageRequest;
  {
    std::lock_guard<std::mutex> lock(mutex);
    request.requestSeqNum = nextSeq++;
  }
  request.endpointIdentifier = endpoint.endpointId.AsUCS2();
  request.callReferenceValue = callReference;
  request.callIdentifier = call;
  request.disengageReason = H225::DisengageReason::forcedDrop;
  return Send(drq, endpoint.rasIP, endpoint.rasPort);
}

std::vector<TestGatekeeper::Record> TestGatekeeper::Messages() const {
  std::lock_guard<std::mutex> lock(mutex);
  return records;
}

std::vector<H225::RasMessage> TestGatekeeper::Received(Tag tag) const {
  std::lock_guard<std::mutex> lock(mutex);
  std::vector<H225::RasMessage> found;
  for (const auto& record : records)
    if (record.received && record.message.tag == tag)
      found.push_back(record.message);
  return found;
}

size_t TestGatekeeper::Count(Tag tag) const { return Received(tag).size(); }

// The count runs from construction, not from this call: after three RRQs, waiting for one more
// means asking for 4. Messages already there satisfy it without a wait.
bool TestGatekeeper::WaitFor(Tag tag, size_t count, int timeoutMs) const {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (Count(tag) < count) {
    if (std::chrono::steady_clock::now() >= until)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

std::vector<TestGatekeeper::Registration> TestGatekeeper::Registrations() const {
  std::lock_guard<std::mutex> lock(mutex);
  std::vector<Registration> list;
  for (const auto& [key, r] : registered)
    list.push_back(r);
  return list;
}

// At least count is enough, so it cannot show that a registration has gone; compare the size for
// that.
bool TestGatekeeper::WaitRegistrations(size_t count, int timeoutMs) const {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (Registrations().size() < count) {
    if (std::chrono::steady_clock::now() >= until)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

TsharkCheck::Result TestGatekeeper::Decode() const {
  TsharkCheck::Capture capture;
  std::map<WORD, int> flows;
  for (const auto& record : Messages()) {
    // One flow per endpoint port, made at its first datagram. RasPort stands in for the port the
    // gatekeeper really used, so tshark reads the payload as RAS.
    auto it = flows.find(record.port);
    if (it == flows.end())
      it = flows.emplace(record.port, capture.AddUdpFlow(record.port, H225::RasPort)).first;
    capture.Add(it->second, record.received ? TsharkCheck::FromClient : TsharkCheck::FromServer, record.bytes);
  }
  return capture.Decode();
}
