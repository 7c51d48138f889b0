/*
 * Keeps the endpoint registered with an H.323 gatekeeper over RAS datagrams and asks it to admit
 * calls. The worker thread discovers, registers, renews, and sends queued disengages and periodic
 * call reports. The receiver thread reads the socket, hands answers to whoever waits in Transact
 * and serves the gatekeeper's own requests. Admission requests run on the caller's thread. These
 * threads share the registration state under one non-recursive mutex, so it is released before
 * calling a method that locks it. Start comes first; Stop ends the worker before the receiver.
 */
#include "telvane/gkclient.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <random>

#include "telvane/callsignal.h"
#include "telvane/connection.h"
#include "telvane/endpoint.h"

namespace {

using Clock = std::chrono::steady_clock;
using Tag = H225::RasMessage::Tag;

// Calls described in one IRR at most: a datagram has room for this many.
constexpr size_t MaxCallsPerInfo = 200;
// A RIP moves a request's deadline this far at most.
constexpr std::chrono::seconds MaxProgressDelay(60);

// Guards the two values below, which are shared by the whole process and so are not covered by a
// client's own mutex.
std::mutex discoveryMutex;
PIPSocket::Address discoveryIP(224, 0, 1, 41);
WORD discoveryPort = H225::RasDiscoveryPort;

std::chrono::milliseconds Ms(const PTimeInterval& t) { return std::chrono::milliseconds(t.GetMilliSeconds()); }

H225::TransportAddress ToTransport(const PIPSocket::Address& ip, WORD port) { return ToH225Address(ip, port); }

// Fails for an address that is not IP and also for the wildcard address, since neither can be sent
// to.
bool FromTransport(const H225::TransportAddress& address, PIPSocket::Address& ip, WORD& port) {
  return FromH225Address(address, ip, port) && !ip.IsAny();
}

PString TransportText(const H225::TransportAddress& address) {
  PIPSocket::Address ip;
  WORD port;
  if (!FromTransport(address, ip, port))
    return "(no IP address)";
  return H323TransportAddress(ip, port);
}

// The local address the system sends from to reach `to`.
bool RouteSource(const PIPSocket::Address& to, WORD port, PIPSocket::Address& local) {
  // The datagram socket serves as a routing probe: connecting it sends no packet but makes the
  // system choose a route, and with it a source address.
  int fd = ::socket(to.GetFamily(), SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return false;
  sockaddr_storage sa;
  socklen_t length = PIPSocket::ToSockAddr(to, port, sa);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), length) == 0;
  // getsockname reads this as the room available, so it must be set back to the full buffer size
  // after connect used it for the target's length.
  length = sizeof(sa);
  ok = ok && ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &length) == 0;
  ::close(fd);
  // Required by the conversion but not used: the probe socket's port says nothing about the RAS
  // socket's.
  WORD localPort;
  return ok && PIPSocket::FromSockAddr(sa, local, localPort) && !local.IsAny();
}

// The table is indexed by the numeric value of the reason, so its order must stay that of the
// enumeration. A value past the end gives the general text instead of reading outside the array.
const char* RegistrationRejectName(H225::RegistrationRejectReason reason) {
  static const char* const names[] = {
      "discovery required",     "invalid revision",      "invalid call signal address", "invalid RAS address",
      "duplicate alias",        "invalid terminal type", "undefined reason",            "transport not supported",
      "transport QoS not supported", "resource unavailable", "invalid alias",            "security denial",
      "full registration required", "additive registration not supported", "invalid terminal aliases",
      "generic data reason",    "needed feature not supported", "security error",      "register with assigned gatekeeper"};
  const unsigned index = static_cast<unsigned>(reason);
  return index < std::size(names) ? names[index] : "a reason of a later version";
}

const char* GatekeeperRejectName(H225::GatekeeperRejectReason reason) {
  static const char* const names[] = {"resource unavailable", "terminal excluded", "invalid revision",
                                      "undefined reason", "security denial", "generic data reason",
                                      "needed feature not supported", "security error"};
  const unsigned index = static_cast<unsigned>(reason);
  return index < std::size(names) ? names[index] : "a reason of a later version";
}

const char* UnregistrationReasonName(H225::UnregRequestReason reason) {
  static const char* const names[] = {"reregistration required", "time to live expired", "security denial",
                                      "undefined reason", "maintenance", "security error",
                                      "register with assigned gatekeeper"};
  const unsigned index = static_cast<unsigned>(reason);
  return index < std::size(names) ? names[index] : "a reason of a later version";
}

// True for a non-empty text made up of the listed characters alone: "0049*1" qualifies, "+49" and
// "alice" do not. It decides whether an alias goes out as dialled digits or as an H.323 ID.
bool IsDialledDigits(const PString& text) { return !text.IsEmpty() && text.FindSpan("0123456789#*,") == P_MAX_INDEX; }

}  // namespace

// ---- Settings and status ----

bool H323GatekeeperClient::Settings::operator==(const Settings& other) const {
  return gatekeeper == other.gatekeeper && identifier == other.identifier && names == other.names &&
         numbers == other.numbers && timeToLive == other.timeToLive && callSignalAddresses == other.callSignalAddresses;
}

// The array is sized by NumStates, so a new state needs its name at the matching position; one
// left out would be a null pointer.
const char* H323GatekeeperClient::GetStateName(States state) {
  static const char* const names[NumStates] = {"idle",    "discovering", "registering", "registered",
                                               "refused", "lost",        "unregistered"};
  return state < NumStates ? names[state] : "?";
}

PString H323GatekeeperClient::Target::Text() const { return H323TransportAddress(ip, port); }

// Sequence numbers start at a random value, and NextSequenceNumber steps before it returns, so the
// start value itself is not the first one used.
H323GatekeeperClient::H323GatekeeperClient(H323EndPoint& ep) : endpoint(ep), nextSeq(uint16_t(std::random_device{}())) {}

// Both threads run methods of this object, so they have to be finished before its members go away.
H323GatekeeperClient::~H323GatekeeperClient() { Stop(); }

void H323GatekeeperClient::SetRequestTimeout(const PTimeInterval& timeout, unsigned tries) {
  requestTimeout = timeout;
  // Zero is raised to one: Transact reads a count of 0 as "use requestTries", and with that at 0
  // too it would send nothing.
  requestTries = std::max(tries, 1u);
}

void H323GatekeeperClient::SetRetryInterval(const PTimeInterval& first, const PTimeInterval& max) {
  retryFirst = first;
  // Keeps the ceiling at or above the first wait; NextGatekeeper doubles from the first towards
  // the second.
  retryMax = std::max(first, max);
}

// Applies to every client in the process. Discover reads the values afresh for each multicast
// discovery, so a change takes effect at the next one without a restart.
void H323GatekeeperClient::SetDiscoveryAddress(const PIPSocket::Address& address, WORD port) {
  std::lock_guard<std::mutex> lock(discoveryMutex);
  discoveryIP = address;
  discoveryPort = port;
}

H323GatekeeperClient::Status H323GatekeeperClient::GetStatus() const {
  std::lock_guard<std::mutex> lock(mutex);
  return status;
}

bool H323GatekeeperClient::IsRegistered() const {
  std::lock_guard<std::mutex> lock(mutex);
  return status.state == Registered;
}

// Port 0 marks "no gatekeeper known yet". The IP then holds the discovery group, which must not
// pass for a gatekeeper. The port of a known gatekeeper plays no part in the comparison.
bool H323GatekeeperClient::IsGatekeeperAddress(const PIPSocket::Address& address) const {
  std::lock_guard<std::mutex> lock(mutex);
  return gatekeeper.port != 0 && address == gatekeeper.ip;
}

// Changes the state, logs it and tells the endpoint, on whichever thread found out: worker,
// receiver, or one asking for admission. It locks the mutex itself, so callers must have released
// it.
void H323GatekeeperClient::SetState(States state, const PString& reason) {
  Status report;
  {
    std::lock_guard<std::mutex> lock(mutex);
    // Repeating the same state and reason is silent, so a successful keep-alive does not produce a
    // report each time.
    if (status.state == state && status.reason == reason)
      return;
    status.state = state;
    status.reason = reason;
    status.since = PTime();
    // The address and identifiers are copied from the working fields at this moment, so those
    // fields must be updated before SetState is called for the report to show them.
    status.gatekeeperAddress = gatekeeper.port != 0 ? gatekeeper.Text() : PString();
    status.gatekeeperIdentifier = PString::FromUCS2(gatekeeperId);
    status.endpointIdentifier = state == Registered ? PString::FromUCS2(endpointId) : PString();
    // The copy lets the log and the callback run without the mutex; the callback can then call
    // GetStatus or IsRegistered without a deadlock.
    report = status;
  }
  PTRACE(state == Registered || state == Idle ? 3 : 2,
         "RAS\tRegistration " << GetStateName(state)
                              << (report.gatekeeperAddress.IsEmpty() ? PString() : " with " + report.gatekeeperAddress)
                              << (reason.IsEmpty() ? PString() : ": " + reason));
  endpoint.OnRegistrationState(report);
}

// The flag is set under the mutex the worker holds when it tests it. A wake-up that comes while
// the worker is busy is therefore remembered, and its next wait is skipped.
void H323GatekeeperClient::Wake() {
  {
    std::lock_guard<std::mutex> lock(mutex);
    wakeUp = true;
  }
  wake.notify_all();
}

// ---- Start and stop ----

bool H323GatekeeperClient::Start(const Settings& newSettings, const PIPSocket::Address& bind) {
  // The receiver pointer doubles as the "running" mark, which Stop sets back to null. A second
  // Start without a Stop in between is refused.
  if (receiver != nullptr)
    return false;
  // Settings, callSignal and localAddress are written here before the threads exist and read by
  // them without a lock, so they must not change until Stop has returned.
  settings = newSettings;
  callSignal = settings.callSignalAddresses;
  Target target;
  if (settings.gatekeeper == "*") {
    std::lock_guard<std::mutex> lock(discoveryMutex);
    target.ip = discoveryIP;
    // Port 0 in the configured target is what later makes Discover use multicast. The IP is kept
    // just to find the local address that faces the discovery group.
    target.port = 0;  // discovery: no gatekeeper yet
  } else {
    H323TransportAddress address(settings.gatekeeper);
    // The port defaults to the RAS port if the setting names none. A wildcard address or an
    // explicit port 0 is refused, as port 0 would be taken for multicast discovery.
    if (!address.GetIpAndPort(target.ip, target.port, H225::RasPort) || target.ip.IsAny() || target.port == 0) {
      PTRACE(1, "RAS\tGatekeeper \"" << settings.gatekeeper << "\" is no address");
      return false;
    }
  }
  // Port 0 lets the system choose the port; OurRasAddress reads the chosen one back from the
  // socket.
  if (!socket.Listen(bind, 0)) {
    PTRACE(1, "RAS\tCannot open the RAS socket on " << bind.AsString() << ": " << socket.GetErrorText());
    return false;
  }
  localAddress = bind;
  // The RAS address we announce must be one the gatekeeper can send to, so a wildcard bind is
  // replaced by the address the system would send from. If no route is found, the loopback address
  // of the same family stands in.
  if (localAddress.IsAny()) {
    PIPSocket::Address probe = target.ip;
    WORD probePort = target.port != 0 ? target.port : H225::RasDiscoveryPort;
    if (!RouteSource(probe, probePort, localAddress))
      localAddress = probe.IsV6() ? PIPSocket::Address::GetLoopback6() : PIPSocket::Address::GetLoopback();
  }
  // A listener on every interface is reached at the address we reach the gatekeeper from.
  for (H225::TransportAddress& address : callSignal) {
    PIPSocket::Address ip;
    WORD port;
    if (FromH225Address(address, ip, port) && ip.IsAny())
      address = ToTransport(localAddress, port);
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    // The configured target stays as given, while gatekeeper moves to a discovered address or an
    // alternate. NextGatekeeper returns to the configured one after the alternates run out.
    configured = target;
    gatekeeper = target;
    // Makes the worker's first pass a discovery followed by a registration, due at once. The
    // latest possible time point means no keep-alive is scheduled.
    needDiscovery = true;
    needRegistration = true;
    nextAttempt = Clock::now();
    keepAliveDue = Clock::time_point::max();
  }
  // Both flags must be down before the threads are created, because a Stop leaves them set and the
  // loops would end immediately on a restart.
  ending = false;
  stopping = false;
  receiver = PThread::Create(PNotifier::Make(this, &H323GatekeeperClient::ReceiveMain), 0,
                             PThread::NoAutoDeleteThread, PThread::NormalPriority, "RAS Receiver");
  worker = PThread::Create(PNotifier::Make(this, &H323GatekeeperClient::WorkerMain), 0, PThread::NoAutoDeleteThread,
                           PThread::NormalPriority, "RAS Worker");
  PTRACE(3, "RAS\tStarted on " << localAddress.AsString() << ':' << socket.GetPort() << " for gatekeeper "
                               << settings.gatekeeper);
  return true;
}

void H323GatekeeperClient::Stop() {
  if (worker != nullptr) {
    // Ends the worker alone. Its last act is to send the outstanding DRQs and the URQ, whose
    // answers still have to come in through the receiver, so the receiver has to outlive it.
    ending = true;
    Wake();
    worker->WaitForTermination();
    delete worker;
    worker = nullptr;
  }
  if (receiver != nullptr) {
    // Ends the receive loop and cuts short threads still waiting in Transact, which then return
    // NoAnswer without using up their tries.
    stopping = true;
    answered.notify_all();
    socket.Close();
    receiver->WaitForTermination();
    delete receiver;
    receiver = nullptr;
  }
}

// ---- Messages ----

uint16_t H323GatekeeperClient::NextSequenceNumber() {
  std::lock_guard<std::mutex> lock(mutex);
  // Zero is left out: after 65535 the counter wraps to 0 and becomes 1, as a RAS sequence number
  // runs from 1 to 65535.
  if (++nextSeq == 0)
    nextSeq = 1;
  return nextSeq;
}

// A configured external address, as behind a NAT, replaces the local one. The port stays that of
// the local socket, so it has to be forwarded under the same number.
H225::TransportAddress H323GatekeeperClient::OurRasAddress() const {
  const PIPSocket::Address external = endpoint.GetExternalAddress();
  return ToTransport(external.IsAny() ? localAddress : external, socket.GetPort());
}

// Empty names and numbers containing anything but dialled digits are left out without a message.
// The result may be empty, so callers leave the optional alias field unset in that case.
H225::AliasAddresses H323GatekeeperClient::OurAliases() const {
  H225::AliasAddresses aliases;
  for (const PString& name : settings.names)
    if (!name.IsEmpty())
      aliases.push_back(H225::AliasAddress::H323ID(name.AsUCS2()));
  for (const PString& number : settings.numbers)
    if (IsDialledDigits(number))
      aliases.push_back(H225::AliasAddress::DialledDigits(number.str()));
  return aliases;
}

void H323GatekeeperClient::FillEndpointType(H225::EndpointType& type) const {
  type = H225::EndpointType();
  // Setting this member is what declares us a terminal rather than a gateway or another kind of
  // node.
  type.terminal = H225::NodeInfo();
  FillVendor(type.vendor.emplace());
}

void H323GatekeeperClient::FillVendor(H225::VendorIdentifier& vendor) const {
  vendor = H225::VendorIdentifier();
  PString product = endpoint.GetProductName();
  PString version = endpoint.GetProductVersion();
  // An empty name leaves the optional field out; a longer one is cut to 256 bytes, the limit for
  // this field.
  if (!product.IsEmpty())
    vendor.productId = std::vector<uint8_t>(product.str().begin(), product.str().begin() + std::min<size_t>(product.GetLength(), 256));
  if (!version.IsEmpty())
    vendor.versionId = std::vector<uint8_t>(version.str().begin(), version.str().begin() + std::min<size_t>(version.GetLength(), 256));
}

// Sends one datagram without waiting for anything. Transact ignores the result, because a send
// that failed is covered by its timeout and the next try, just like a lost packet.
bool H323GatekeeperClient::Send(const H225::RasMessage& message, const Target& to) {
  std::vector<uint8_t> bytes;
  if (!H225::Encode(message, bytes)) {
    PTRACE(1, "RAS\tCannot encode " << message.GetTagName());
    return false;
  }
  PTRACE(4, "RAS\tSending " << message.GetTagName() << " (" << message.GetSequenceNumber() << ") to " << to.Text());
  return socket.WriteTo(bytes.data(), PINDEX(bytes.size()), to.ip, to.port);
}

// Sends a request and blocks until its answer, the last timeout or Stop. The timeout holds per
// try: 3 tries of 4 s take up to 12 s, more if the gatekeeper asks for patience. Call it without
// the mutex, and not on the receiver thread, which is the one that delivers the answers.
H323GatekeeperClient::Answer H323GatekeeperClient::Transact(H225::RasMessage& request, const Target& to,
                                                            H225::RasMessage& reply, bool anySource, unsigned tries) {
  if (tries == 0)
    tries = requestTries;
  // Lives on this stack, and the receiver reaches it through the pending map by sequence number.
  // Each touch on either side is made under the mutex once it is in the map.
  PendingRequest p;
  p.seq = NextSequenceNumber();
  p.from = to;
  p.anySource = anySource;
  // Set once before the loop, so repeats carry the same number and an answer to an earlier try
  // still counts.
  request.SetSequenceNumber(p.seq);
  switch (request.tag) {
    case Tag::gatekeeperRequest: p.confirm = Tag::gatekeeperConfirm; p.reject = Tag::gatekeeperReject; break;
    case Tag::registrationRequest: p.confirm = Tag::registrationConfirm; p.reject = Tag::registrationReject; break;
    case Tag::unregistrationRequest: p.confirm = Tag::unregistrationConfirm; p.reject = Tag::unregistrationReject; break;
    case Tag::admissionRequest: p.confirm = Tag::admissionConfirm; p.reject = Tag::admissionReject; break;
    case Tag::disengageRequest: p.confirm = Tag::disengageConfirm; p.reject = Tag::disengageReject; break;
    case Tag::bandwidthRequest: p.confirm = Tag::bandwidthConfirm; p.reject = Tag::bandwidthReject; break;
    // A message type without a matching confirm and reject pair is not sent; the return comes
    // before anything is put in the map.
    default: return Answer::NoAnswer;
  }
  std::unique_lock<std::mutex> lock(mutex);
  // Entered before the first send; otherwise a quick answer could arrive, find no entry and be
  // dropped.
  pending[p.seq] = &p;
  for (unsigned attempt = 0; attempt < tries && !p.answered && !stopping; ++attempt) {
    // Released while sending, so that the receiver can go on delivering. An answer that comes
    // before the lock is taken again has set the flag, which the inner loop tests before it waits.
    lock.unlock();
    Send(request, to);
    lock.lock();
    Clock::time_point deadline = Clock::now() + Ms(requestTimeout);
    for (;;) {
      // Worked out anew on every pass because a RIP may have moved it. With a 3 s timeout, a RIP
      // of 5 s arriving after 1 s makes this try last until second 6.
      const Clock::time_point until = std::max(deadline, p.extendedTo);
      if (p.answered || stopping || Clock::now() >= until)
        break;
      answered.wait_until(lock, until);
    }
  }
  // Must happen under the lock before returning, on success and failure alike, since the map
  // points to a local variable.
  pending.erase(p.seq);
  if (!p.answered)
    return Answer::NoAnswer;
  reply = std::move(p.reply);
  if (reply.tag == p.confirm)
    return Answer::Confirmed;
  // "Not understood" counts as Rejected too, so callers check reply.tag before they read the
  // fields of a specific reject.
  if (reply.tag == Tag::unknownMessageResponse)
    PTRACE(2, "RAS\t" << to.Text() << " did not understand our " << request.GetTagName());
  return Answer::Rejected;
}

void H323GatekeeperClient::ReceiveMain(PThread&, INT) {
  std::vector<uint8_t> buffer(8192);
  // Makes a blocked read return twice a second, so the loop sees the stopping flag even if nothing
  // arrives.
  socket.SetReadTimeout(PTimeInterval(500));
  while (!stopping) {
    Target from;
    // A timeout is a failed read as well. The loop goes on after one and ends if Stop has begun or
    // the socket is closed.
    if (!socket.ReadFrom(buffer.data(), PINDEX(buffer.size()), from.ip, from.port)) {
      if (stopping || !socket.IsOpen())
        break;
      continue;
    }
    const size_t size = size_t(socket.GetLastReadCount());
    H225::RasMessage message;
    if (!H225::Decode(buffer.data(), size, message)) {
      PTRACE(2, "RAS\tMalformed message of " << size << " bytes from " << from.Text() << " dropped");
      continue;
    }
    PTRACE(4, "RAS\tReceived " << message.GetTagName() << " (" << message.GetSequenceNumber() << ") from "
                               << from.Text());
    const uint16_t seq = message.GetSequenceNumber();
    // These two can answer a request of whatever kind, so they are matched by sequence number and
    // sender without comparing the type.
    const bool isReply = message.tag == Tag::requestInProgress || message.tag == Tag::unknownMessageResponse;
    bool matched = false;
    {
      std::lock_guard<std::mutex> lock(mutex);
      auto it = pending.find(seq);
      if (it != pending.end()) {
        PendingRequest& p = *it->second;
        // The host must be the one asked, though its port may differ. A multicast discovery takes
        // an answer from any host, since who will reply is not known beforehand.
        const bool fromTarget = p.anySource || from.ip == p.from.ip;
        // Once a request is answered, a duplicate no longer matches. It falls through to
        // HandleRequest, which drops it as answering nothing.
        if (fromTarget && (message.tag == p.confirm || message.tag == p.reject || isReply) && !p.answered) {
          matched = true;
          if (message.tag == Tag::requestInProgress) {
            // Counted from the arrival of the RIP, in milliseconds: a delay of 5000 gives 5 s, one
            // of 65000 is cut to 60 s. The request stays unanswered and keeps waiting.
            auto delay = std::min<std::chrono::milliseconds>(
                std::chrono::milliseconds(message.requestInProgress.delay), MaxProgressDelay);
            p.extendedTo = Clock::now() + delay;
          } else {
            // The message is emptied here; the matched flag keeps it from being used again below.
            p.reply = std::move(message);
            p.answered = true;
          }
        }
      }
    }
    if (matched) {
      // Several threads may be waiting on this one condition, each for its own request, so all are
      // woken and each checks its own entry.
      answered.notify_all();
      continue;
    }
    // Called after the mutex is released, because HandleRequest locks it again.
    HandleRequest(message, from, buffer.data(), size);
  }
}

// Runs on the receiver thread, so it must not call Transact: the answer would have to be read by
// the very thread that waits. It answers with plain sends and leaves new requests to the worker.
void H323GatekeeperClient::HandleRequest(const H225::RasMessage& message, const Target& from, const uint8_t* raw,
                                         size_t size) {
  Target known;
  H225::EndpointIdentifier ourId;
  bool registered;
  {
    std::lock_guard<std::mutex> lock(mutex);
    known = gatekeeper;
    ourId = endpointId;
    registered = status.state == Registered;
  }
  // Sorts out messages that are no requests before the sender is checked. The types let through
  // here without a case in the second switch get "not understood" as their answer.
  switch (message.tag) {
    case Tag::unregistrationRequest:
    case Tag::infoRequest:
    case Tag::disengageRequest:
    case Tag::bandwidthRequest:
    case Tag::locationRequest:
    case Tag::nonStandardMessage:
    case Tag::serviceControlIndication:
    case Tag::resourcesAvailableIndicate:
      break;
    default:
      // A late or stray answer to a request that is no longer waiting.
      PTRACE(4, "RAS\t" << message.GetTagName() << " from " << from.Text() << " answers nothing waiting; dropped");
      return;
  }
  // Before a gatekeeper is known, no request is served. After that the sending host has to match;
  // the port may be another one.
  if (known.port == 0 || !(from.ip == known.ip)) {
    PTRACE(2, "RAS\t" << message.GetTagName() << " from " << from.Text() << ", which is not our gatekeeper; dropped");
    return;
  }
  H225::RasMessage answer;
  switch (message.tag) {
    case Tag::unregistrationRequest: {
      const auto& urq = message.unregistrationRequest;
      // The endpoint identifier is optional in a URQ. If it is given, it must be ours, so a URQ
      // meant for an older registration does not end the present one.
      if (!registered || (urq.endpointIdentifier && *urq.endpointIdentifier != ourId)) {
        answer.tag = Tag::unregistrationReject;
        answer.unregistrationReject.requestSeqNum = urq.requestSeqNum;
        answer.unregistrationReject.rejectReason = H225::UnregRejectReason::notCurrentlyRegistered;
        Send(answer, from);
        return;
      }
      answer.tag = Tag::unregistrationConfirm;
      answer.unregistrationConfirm.requestSeqNum = urq.requestSeqNum;
      // Sent before the flags below are set, so the confirmation leaves ahead of the worker's new
      // RRQ.
      Send(answer, from);
      PString why = urq.reason ? UnregistrationReasonName(urq.reason->tag) : "no reason given";
      {
        std::lock_guard<std::mutex> lock(mutex);
        // New alternates replace the old list, and the index goes back with them because it counts
        // positions in that list.
        if (urq.alternateGatekeeper) {
          alternates = *urq.alternateGatekeeper;
          alternateIndex = 0;
        }
        // Asks the worker for a full registration at once, with the same gatekeeper and without a
        // new discovery. The keep-alive is taken off, as there is no registration to renew.
        needRegistration = true;
        needDiscovery = false;
        keepAliveDue = Clock::time_point::max();
        nextAttempt = Clock::now();
      }
      SetState(Unregistered, "by the gatekeeper (" + why + ")");
      Wake();
      return;
    }
    case Tag::infoRequest: {
      const auto& irq = message.infoRequest;
      Target to = from;
      if (irq.replyAddress) {
        Target reply;
        // Answers go to the gatekeeper's host only, whatever address it names.
        if (FromTransport(*irq.replyAddress, reply.ip, reply.port) && reply.ip == known.ip)
          to = reply;
      }
      // The request's call reference and call identifier pass straight through; if both are zero,
      // the answer lists every current call.
      SendInfoResponse(irq.requestSeqNum, irq.callReferenceValue, &irq.callIdentifier, to, false);
      return;
    }
    case Tag::disengageRequest: {
      const auto& drq = message.disengageRequest;
      for (const PString& token : endpoint.GetAllConnections()) {
        // A call may end between listing the tokens and looking one up, hence the null test. The
        // shared pointer then keeps the connection alive while it is used.
        std::shared_ptr<H323Connection> connection = endpoint.FindConnection(token);
        if (connection == nullptr)
          continue;
        // The call identifier decides if it is given. Otherwise conference ID and call reference
        // must both agree, since a call reference alone is not unique across calls.
        const bool same = drq.callIdentifier.guid != H225::GloballyUniqueID{}
                              ? connection->GetCallIdentifier() == drq.callIdentifier
                              : connection->GetConferenceIdentifier() == drq.conferenceID &&
                                    connection->GetCallReference() == drq.callReferenceValue;
        if (same) {
          PTRACE(3, "RAS\tThe gatekeeper drops call " << token);
          connection->OnGatekeeperDisengage();
        }
      }
      // The call is gone either way.
      answer.tag = Tag::disengageConfirm;
      // Reached with no matching call as well, so a repeated DRQ for a call already dropped is
      // confirmed again.
      answer.disengageConfirm.requestSeqNum = drq.requestSeqNum;
      Send(answer, from);
      return;
    }
    case Tag::bandwidthRequest:
      answer.tag = Tag::bandwidthConfirm;
      answer.bandwidthConfirm.requestSeqNum = message.bandwidthRequest.requestSeqNum;
      answer.bandwidthConfirm.bandWidth = message.bandwidthRequest.bandWidth;
      Send(answer, from);
      return;
    default:
      answer.tag = Tag::unknownMessageResponse;
      // A message that came with number 0 is answered with 1, as 0 lies outside the field's range.
      answer.unknownMessageResponse.requestSeqNum = std::max<uint16_t>(message.GetSequenceNumber(), 1);
      answer.unknownMessageResponse.messageNotUnderstood.assign(raw, raw + size);
      Send(answer, from);
      return;
  }
}

// Reports one call or all of them. A call reference or a non-zero call identifier narrows it to
// one, and the identifier takes precedence if both are given. It locks the mutex itself, so call
// it without.
void H323GatekeeperClient::SendInfoResponse(uint16_t seq, uint16_t callReference,
                                            const H225::CallIdentifier* callIdentifier, const Target& to,
                                            bool unsolicited) {
  H225::RasMessage message(Tag::infoRequestResponse);
  H225::InfoRequestResponse& irr = message.infoRequestResponse;
  irr.requestSeqNum = seq;
  FillEndpointType(irr.endpointType);
  {
    std::lock_guard<std::mutex> lock(mutex);
    // The field is mandatory and may not be empty, so a dash fills it while we have no identifier.
    irr.endpointIdentifier = endpointId.empty() ? std::u16string(u"-") : endpointId;
  }
  irr.rasAddress = OurRasAddress();
  irr.callSignalAddress = callSignal;
  irr.endpointAlias = OurAliases();
  irr.unsolicited = unsolicited;
  // Created even if no call follows: an empty list says there are no calls.
  auto& calls = irr.perCallInfo.emplace();
  const bool one = callReference != 0 || (callIdentifier != nullptr && callIdentifier->guid != H225::GloballyUniqueID{});
  bool truncated = false;
  for (const PString& token : endpoint.GetAllConnections()) {
    std::shared_ptr<H323Connection> connection = endpoint.FindConnection(token);
    if (connection == nullptr || connection->IsCleared())
      continue;
    if (one) {
      const bool byId = callIdentifier != nullptr && callIdentifier->guid != H225::GloballyUniqueID{};
      if (byId ? !(connection->GetCallIdentifier() == *callIdentifier)
               : connection->GetCallReference() != callReference)
        continue;
    }
    // With 201 matching calls, 200 are described and the status below becomes incomplete.
    if (calls.size() >= MaxCallsPerInfo) {
      truncated = true;
      break;
    }
    H225::PerCallInfo info;
    info.callReferenceValue = uint16_t(connection->GetCallReference());
    info.conferenceID = connection->GetConferenceIdentifier();
    info.callIdentifier = connection->GetCallIdentifier();
    info.originator = connection->IsOriginating();
    const H323Connection::GatekeeperAdmission admission = connection->GetAdmission();
    info.bandWidth = admission.bandwidth;
    info.callModel = admission.routed ? H225::CallModel::gatekeeperRouted : H225::CallModel::direct;
    info.callType = H225::CallType::pointToPoint;
    PIPSocket::Address localIP, remoteIP;
    WORD localPort = 0, remotePort = 0;
    const PIPSocket::Address external = endpoint.GetExternalAddress();
    // The same rule as for our RAS address: the external address, if set, is announced in place of
    // the bound one, while ports stay as they are.
    auto ours = [&external](const PIPSocket::Address& bound) { return external.IsAny() ? bound : external; };
    if (connection->GetSignallingAddresses(localIP, localPort, remoteIP, remotePort)) {
      info.callSignalling.recvAddress = ToTransport(ours(localIP), localPort);
      info.callSignalling.sendAddress = ToTransport(remoteIP, remotePort);
    }
    RTP_Session* session = connection->GetSession(1);
    // The class is checked before the cast because a session need not run over UDP; without the
    // check the port calls would work on the wrong type.
    if (session != nullptr && session->InheritsFrom(RTP_UDP::Class())) {
      auto& rtp = static_cast<RTP_UDP&>(*session);
      H225::RTPSession audio;
      audio.rtpAddress.recvAddress = ToTransport(ours(localIP), rtp.GetLocalDataPort());
      audio.rtcpAddress.recvAddress = ToTransport(ours(localIP), rtp.GetLocalControlPort());
      // Port 0 means the remote side's address is not known yet, so the optional send address is
      // left out.
      if (rtp.GetRemoteDataPort() != 0)
        audio.rtpAddress.sendAddress = ToTransport(rtp.GetRemoteAddress(), rtp.GetRemoteDataPort());
      if (rtp.GetRemoteControlPort() != 0)
        audio.rtcpAddress.sendAddress = ToTransport(rtp.GetRemoteAddress(), rtp.GetRemoteControlPort());
      // A PrintableString has no '@'.
      PString cname = endpoint.GetLocalUserName() + "." + ours(localIP).AsString();
      // Characters outside the PrintableString set become dots, byte by byte: "Ann_B" gives
      // "Ann.B", and a two-byte UTF-8 letter gives two dots.
      for (char ch : cname.str())
        audio.cname += (isalnum(static_cast<unsigned char>(ch)) || strchr(" '()+,-./:=?", ch) != nullptr) ? ch : '.';
      audio.ssrc = std::max<DWORD>(rtp.GetSyncSourceOut(), 1);
      audio.sessionId = 1;
      info.audio.emplace().push_back(std::move(audio));
    }
    calls.push_back(std::move(info));
  }
  // An empty list is an error only if a particular call was asked for; a general request with no
  // calls is answered as complete.
  if (one && calls.empty())
    irr.irrStatus = H225::InfoRequestResponseStatus::invalidCall;
  else
    irr.irrStatus = truncated ? H225::InfoRequestResponseStatus::incomplete : H225::InfoRequestResponseStatus::complete;
  Send(message, to);
}

// ---- Registration ----

bool H323GatekeeperClient::Discover() {
  // Finds the gatekeeper with a GRQ, sent to the configured address or, if that has port 0, to the
  // multicast group. On success gatekeeper and gatekeeperId are set for the Register that follows;
  // on failure the state says why and the worker picks the next target.
  Target to;
  bool multicast;
  {
    std::lock_guard<std::mutex> lock(mutex);
    multicast = configured.port == 0;
    to = configured;
  }
  if (multicast) {
    // Taken after the client's mutex has been released, so the two locks are not held together
    // here.
    std::lock_guard<std::mutex> lock(discoveryMutex);
    to.ip = discoveryIP;
    to.port = discoveryPort;
  }
  SetState(Discovering);
  H225::RasMessage grq(Tag::gatekeeperRequest);
  H225::GatekeeperRequest& request = grq.gatekeeperRequest;
  request.protocolIdentifier = H225::ProtocolId();
  request.rasAddress = OurRasAddress();
  FillEndpointType(request.endpointType);
  if (!settings.identifier.IsEmpty())
    request.gatekeeperIdentifier = settings.identifier.Left(128).AsUCS2();
  H225::AliasAddresses aliases = OurAliases();
  if (!aliases.empty())
    request.endpointAlias = aliases;
  request.supportsAltGK = true;
  H225::RasMessage reply;
  // The multicast flag is passed as anySource, since the answer then comes from a gatekeeper's own
  // address and not from the group's.
  switch (Transact(grq, to, reply, multicast)) {
    case Answer::Confirmed: {
      const H225::GatekeeperConfirm& gcf = reply.gatekeeperConfirm;
      Target found;
      if (!FromTransport(gcf.rasAddress, found.ip, found.port)) {
        SetState(Lost, "the gatekeeper's RAS address " + TransportText(gcf.rasAddress) + " is no IPv4 address");
        return false;
      }
      std::lock_guard<std::mutex> lock(mutex);
      // The RAS address named in the GCF counts from here on, not the one the GRQ went to; the two
      // may differ.
      gatekeeper = found;
      gatekeeperId = gcf.gatekeeperIdentifier ? *gcf.gatekeeperIdentifier : H225::GatekeeperIdentifier();
      // A GCF without alternates leaves an earlier list in place.
      if (gcf.alternateGatekeeper) {
        alternates = *gcf.alternateGatekeeper;
        alternateIndex = 0;
      }
      needDiscovery = false;
      return true;
    }
    case Answer::Rejected:
      SetState(Refused, reply.tag == Tag::gatekeeperReject
                            ? PString("GRJ, ") + GatekeeperRejectName(reply.gatekeeperReject.rejectReason.tag)
                            : PString("GRQ not understood"));
      // The rejecting gatekeeper may name others. They are stored before returning false, so that
      // the NextGatekeeper call that follows can try them.
      if (reply.tag == Tag::gatekeeperReject && reply.gatekeeperReject.altGKInfo) {
        std::lock_guard<std::mutex> lock(mutex);
        alternates = reply.gatekeeperReject.altGKInfo->alternateGatekeeper;
        alternateIndex = 0;
      }
      return false;
    case Answer::NoAnswer:
      SetState(Lost, multicast ? PString("no gatekeeper answered the discovery") : "no answer to GRQ from " + to.Text());
      return false;
  }
  return false;
}

// Sends a full RRQ or, with keepAlive, a short one that names the existing registration by its
// endpoint identifier and leaves the aliases out. During a keep-alive the state stays Registered,
// so calls are still admitted through the gatekeeper meanwhile.
bool H323GatekeeperClient::Register(bool keepAlive) {
  Target to;
  H225::RasMessage rrq(Tag::registrationRequest);
  H225::RegistrationRequest& request = rrq.registrationRequest;
  {
    std::lock_guard<std::mutex> lock(mutex);
    to = gatekeeper;
    request.discoveryComplete = !needDiscovery && !keepAlive;
    if (keepAlive)
      request.endpointIdentifier = endpointId;
    if (!gatekeeperId.empty())
      request.gatekeeperIdentifier = gatekeeperId;
  }
  // The identifier the gatekeeper gave itself comes first; the configured one is used if none has
  // been learned.
  if (!request.gatekeeperIdentifier && !settings.identifier.IsEmpty())
    request.gatekeeperIdentifier = settings.identifier.Left(128).AsUCS2();
  if (!keepAlive)
    SetState(Registering);
  request.protocolIdentifier = H225::ProtocolId();
  request.callSignalAddress = callSignal;
  request.rasAddress.push_back(OurRasAddress());
  FillEndpointType(request.terminalType);
  FillVendor(request.endpointVendor);
  if (!keepAlive) {
    H225::AliasAddresses aliases = OurAliases();
    if (!aliases.empty())
      request.terminalAlias = aliases;
  }
  if (settings.timeToLive > 0)
    request.timeToLive = settings.timeToLive;
  request.keepAlive = keepAlive;
  request.supportsAltGK = true;

  H225::RasMessage reply;
  switch (Transact(rrq, to, reply)) {
    case Answer::Confirmed: {
      const H225::RegistrationConfirm& rcf = reply.registrationConfirm;
      // The gatekeeper's time to live wins over the one we asked for. The renewal is set at three
      // quarters of it: 60 s gives 60 * 750 ms = 45 s. If both are 0, the registration does not
      // expire and no keep-alive is scheduled.
      unsigned ttl = rcf.timeToLive ? *rcf.timeToLive : settings.timeToLive;
      {
        std::lock_guard<std::mutex> lock(mutex);
        // A full registration takes the identifier as it comes; a keep-alive's answer may leave it
        // empty, and then the old one remains valid.
        if (!keepAlive || !rcf.endpointIdentifier.empty())
          endpointId = rcf.endpointIdentifier;
        if (rcf.gatekeeperIdentifier)
          gatekeeperId = *rcf.gatekeeperIdentifier;
        if (rcf.alternateGatekeeper) {
          alternates = *rcf.alternateGatekeeper;
          alternateIndex = 0;
        }
        status.timeToLive = ttl;
        if (!keepAlive)
          status.registrations++;
        needRegistration = false;
        // The next failure starts again with the shortest wait.
        failures = 0;
        // Renewed with time to spare for a lost datagram or two.
        keepAliveDue = ttl > 0 ? Clock::now() + std::chrono::milliseconds(int64_t(ttl) * 750)
                               : Clock::time_point::max();
      }
      if (!keepAlive) {
        PTRACE(3, "RAS\tRegistered with " << to.Text() << " as \"" << PString::FromUCS2(rcf.endpointIdentifier)
                                          << "\", time to live " << ttl << " s");
      }
      SetState(Registered);
      return true;
    }
    case Answer::Rejected: {
      PString why = reply.tag == Tag::registrationReject
                        ? PString("RRJ, ") + RegistrationRejectText(reply.registrationReject.rejectReason)
                        : PString("RRQ not understood");
      // A lock that can be opened early is needed here, because SetState below locks the same
      // mutex.
      std::unique_lock<std::mutex> lock(mutex);
      // Already set for a full registration; after a rejected keep-alive this is what sends the
      // worker back to registering.
      needRegistration = true;
      keepAliveDue = Clock::time_point::max();
      if (keepAlive) {
        // The gatekeeper lost our registration (restarted, say): a full one at once.
        nextAttempt = Clock::now();
        lock.unlock();
        SetState(Registering, why + " to the keep-alive; registering again");
        return false;
      }
      // The reply may also be an unknownMessageResponse, which has no reject fields to read.
      if (reply.tag == Tag::registrationReject) {
        const auto& rrj = reply.registrationReject;
        if (rrj.rejectReason.tag == H225::RegistrationRejectReason::discoveryRequired)
          needDiscovery = true;
        if (rrj.altGKInfo) {
          alternates = rrj.altGKInfo->alternateGatekeeper;
          alternateIndex = 0;
        }
      }
      lock.unlock();
      SetState(Refused, why);
      return false;
    }
    case Answer::NoAnswer: {
      {
        std::lock_guard<std::mutex> lock(mutex);
        // The next attempt's time is not set here; the worker calls NextGatekeeper after this, and
        // that decides both where and when.
        needRegistration = true;
        keepAliveDue = Clock::time_point::max();
      }
      SetState(Lost, "no answer to " + PString(keepAlive ? "the keep-alive RRQ" : "RRQ") + " from " + to.Text());
      return false;
    }
  }
  return false;
}

void H323GatekeeperClient::NextGatekeeper() {
  std::lock_guard<std::mutex> lock(mutex);
  // Sorted on a copy, lowest priority number first, equal ones in the order given: priorities 5,
  // 0, 5 are tried as second, first, third. As alternateIndex counts in this order, it has to be
  // reset when the list changes.
  std::vector<H225::AlternateGK> sorted = alternates;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const H225::AlternateGK& a, const H225::AlternateGK& b) { return a.priority < b.priority; });
  while (alternateIndex < sorted.size()) {
    Target next;
    const H225::AlternateGK& alternate = sorted[alternateIndex++];
    // Skips an alternate without a usable IP address, and the gatekeeper that has just failed.
    if (!FromTransport(alternate.rasAddress, next.ip, next.port) || (next.ip == gatekeeper.ip && next.port == gatekeeper.port))
      continue;
    // Nothing is sent here: the new target and the due time make the worker register there on its
    // next pass.
    gatekeeper = next;
    gatekeeperId = alternate.gatekeeperIdentifier ? *alternate.gatekeeperIdentifier : H225::GatekeeperIdentifier();
    // An alternate named by our gatekeeper takes an RRQ without discovery.
    needDiscovery = false;
    nextAttempt = Clock::now();
    PTRACE(3, "RAS\tTrying alternate gatekeeper " << next.Text());
    return;
  }
  // Every alternate tried: back to the one we were given, after a while.
  alternateIndex = 0;
  // Returning to the configured target may mean multicast again. The identifier is cleared and
  // discovery required, since what was learned from another gatekeeper need not hold there.
  gatekeeper = configured;
  gatekeeperId.clear();
  needDiscovery = true;
  failures++;
  auto wait = Ms(retryFirst);
  // The wait doubles with each full round that failed. With a first wait of 10 s and a maximum of
  // 60 s, the rounds wait 10, 20, 40 and then 60 s, the fourth being 80 s cut to the maximum.
  for (unsigned i = 1; i < failures && wait < Ms(retryMax); ++i)
    wait *= 2;
  nextAttempt = Clock::now() + std::min(wait, Ms(retryMax));
}

void H323GatekeeperClient::Unregister() {
  Target to;
  H225::RasMessage urq(Tag::unregistrationRequest);
  H225::UnregistrationRequest& request = urq.unregistrationRequest;
  {
    std::lock_guard<std::mutex> lock(mutex);
    // Without a registration there is nothing to take back and no request is sent.
    if (status.state != Registered)
      return;
    to = gatekeeper;
    request.endpointIdentifier = endpointId;
    if (!gatekeeperId.empty())
      request.gatekeeperIdentifier = gatekeeperId;
  }
  request.callSignalAddress = callSignal;
  H225::AliasAddresses aliases = OurAliases();
  if (!aliases.empty())
    request.endpointAlias = aliases;
  request.reason = H225::UnregRequestReason::undefinedReason;
  H225::RasMessage reply;
  // Stopping should not wait long on a gatekeeper that is gone.
  Answer answer = Transact(urq, to, reply, false, 1);
  PTRACE(3, "RAS\tUnregistered from " << to.Text()
                                      << (answer == Answer::Confirmed ? PString() : PString(" (not confirmed)")));
}

// ---- Calls ----

unsigned H323GatekeeperClient::GetBandwidth(const PString& format) {
  // Both directions, in 100 bit/s.
  unsigned bitRate = 64000;
  // The format name picks the codec's bit rate. "G.729" and "GSM" match as prefixes, so "G.729A"
  // is covered as well; other names count as 64 kbit/s.
  if (format == "G.723.1")
    bitRate = 6300;
  else if (format.Find("G.729") == 0)
    bitRate = 8000;
  else if (format.Find("GSM") == 0)
    bitRate = 13200;
  // Twice the rate, in units of 100 bit/s: 64000 gives 1280, 8000 gives 160 and 6300 gives 126.
  return 2 * bitRate / 100;
}

void H323GatekeeperClient::MapAdmissionReject(const H225::Reason<H225::AdmissionRejectReason>& reason,
                                              Admission& result) {
  using R = H225::AdmissionRejectReason;
  using RC = H225::ReleaseCompleteReason::Tag;
  struct Row {
    R reason;
    const char* text;
    Q931::CauseValues cause;
    RC release;
  };
  static const Row rows[] = {
      {R::calledPartyNotRegistered, "called party not registered", Q931::SubscriberAbsent, RC::calledPartyNotRegistered},
      {R::invalidPermission, "invalid permission", Q931::CallRejected, RC::noPermission},
      {R::requestDenied, "request denied", Q931::CallRejected, RC::noPermission},
      {R::undefinedReason, "undefined reason", Q931::NormalUnspecified, RC::undefinedReason},
      {R::callerNotRegistered, "caller not registered", Q931::CallRejected, RC::callerNotRegistered},
      {R::routeCallToGatekeeper, "route call to gatekeeper", Q931::NoRouteToDestination, RC::unreachableGatekeeper},
      {R::invalidEndpointIdentifier, "invalid endpoint identifier", Q931::CallRejected, RC::callerNotRegistered},
      {R::resourceUnavailable, "resource unavailable", Q931::ResourceUnavailable, RC::gatekeeperResources},
      {R::securityDenial, "security denial", Q931::CallRejected, RC::securityDenied},
      {R::qosControlNotSupported, "QoS control not supported", Q931::ResourceUnavailable, RC::undefinedReason},
      {R::incompleteAddress, "incomplete address", Q931::InvalidNumberFormat, RC::badFormatAddress},
      {R::aliasesInconsistent, "aliases inconsistent", Q931::InvalidNumberFormat, RC::badFormatAddress},
      {R::routeCallToSCN, "route call to the switched network", Q931::NoRouteToDestination, RC::unreachableDestination},
      {R::exceedsCallCapacity, "exceeds call capacity", Q931::UserBusy, RC::adaptiveBusy},
      {R::collectDestination, "collect destination", Q931::InvalidNumberFormat, RC::badFormatAddress},
      {R::collectPIN, "collect PIN", Q931::CallRejected, RC::noPermission},
      {R::securityError, "security error", Q931::CallRejected, RC::securityDenied},
      {R::securityDHmismatch, "security DH mismatch", Q931::CallRejected, RC::securityDenied},
      {R::noRouteToDestination, "no route to destination", Q931::NoRouteToDestination, RC::unreachableDestination},
      {R::unallocatedNumber, "unallocated number", Q931::UnallocatedNumber, RC::unreachableDestination},
  };
  // Set before the search, so a reason missing from the table still gives the caller a complete
  // result.
  result.reason = "a reason of a later version";
  result.cause = Q931::NormalUnspecified;
  result.releaseReason = RC::undefinedReason;
  for (const Row& row : rows)
    if (row.reason == reason.tag) {
      result.reason = row.text;
      result.cause = row.cause;
      result.releaseReason = row.release;
      return;
    }
}

PString H323GatekeeperClient::RegistrationRejectText(const H225::Reason<H225::RegistrationRejectReason>& reason) {
  PString text = RegistrationRejectName(reason.tag);
  if (reason.tag == H225::RegistrationRejectReason::duplicateAlias && !reason.aliases.empty())
    text += " " + H323SignalPDU::AliasesToString(reason.aliases);
  return text;
}

// Returns whether the call may go on; result.asked tells whether the gatekeeper had a say. With no
// registration or no answer the call goes on unasked. It blocks in Transact, so the calling thread
// waits for the gatekeeper.
bool H323GatekeeperClient::AskAdmission(H323Connection& connection, H225::AdmissionRequest& arq, Admission& result) {
  Target to;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (status.state != Registered)
      return true;
    to = gatekeeper;
    arq.endpointIdentifier = endpointId;
    if (!gatekeeperId.empty())
      arq.gatekeeperIdentifier = gatekeeperId;
  }
  arq.callType = H225::CallType::pointToPoint;
  arq.callReferenceValue = uint16_t(connection.GetCallReference());
  arq.conferenceID = connection.GetConferenceIdentifier();
  arq.callIdentifier = connection.GetCallIdentifier();
  H225::RasMessage request(Tag::admissionRequest);
  // The request works on a copy; the caller's arq keeps the fields filled in above but not the
  // sequence number.
  request.admissionRequest = arq;
  H225::RasMessage reply;
  switch (Transact(request, to, reply)) {
    case Answer::Confirmed: {
      const H225::AdmissionConfirm& acf = reply.admissionConfirm;
      result.asked = true;
      result.bandwidth = acf.bandWidth;
      result.routed = acf.callModel == H225::CallModel::gatekeeperRouted;
      result.destination = acf.destCallSignalAddress;
      result.irrFrequency = acf.irrFrequency.value_or(0);
      // Declared after the result is filled and held to the return, as the counters and the report
      // table belong to the shared state.
      std::lock_guard<std::mutex> lock(mutex);
      status.admissionsConfirmed++;
      if (result.irrFrequency > 0)
        regularInfo[connection.GetCallToken()] = {result.irrFrequency,
                                                  Clock::now() + std::chrono::seconds(result.irrFrequency)};
      return true;
    }
    case Answer::Rejected:
      // A refusal counts as asked too, even if the gatekeeper just did not understand the ARQ.
      result.asked = true;
      if (reply.tag == Tag::admissionReject) {
        MapAdmissionReject(reply.admissionReject.rejectReason, result);
        const auto reason = reply.admissionReject.rejectReason.tag;
        // Both reasons mean that our registration is unknown there. This call is still refused,
        // but the worker is told to register again for the ones that follow.
        if (reason == H225::AdmissionRejectReason::callerNotRegistered ||
            reason == H225::AdmissionRejectReason::invalidEndpointIdentifier) {
          // The gatekeeper has forgotten us: register again.
          {
            std::lock_guard<std::mutex> lock(mutex);
            needRegistration = true;
            keepAliveDue = Clock::time_point::max();
            nextAttempt = Clock::now();
          }
          SetState(Registering, "ARJ, " + result.reason + "; registering again");
          Wake();
        }
      } else {
        result.reason = "ARQ not understood";
        result.cause = Q931::NormalUnspecified;
      }
      {
        std::lock_guard<std::mutex> lock(mutex);
        status.admissionsRejected++;
      }
      PTRACE(2, "RAS\tAdmission of " << connection.GetCallToken() << " refused: " << result.reason);
      return false;
    case Answer::NoAnswer: {
      PTRACE(2, "RAS\tNo answer to the ARQ of " << connection.GetCallToken() << "; the call goes on without admission");
      {
        // Whether the gatekeeper is still there, the keep-alive tells now.
        std::lock_guard<std::mutex> lock(mutex);
        // Makes the keep-alive due now instead of at its normal time. If it goes unanswered as
        // well, the worker marks the gatekeeper lost and moves to an alternate. The time is
        // ignored while a registration is pending anyway.
        keepAliveDue = Clock::now();
      }
      Wake();
      return true;
    }
  }
  return true;
}

// Builds the ARQ for a call we answer from the caller's Setup, filling gaps from our own settings
// and the signalling connection, then leaves the asking to AskAdmission.
bool H323GatekeeperClient::AdmitIncoming(H323Connection& connection, const H323SignalPDU& setupPDU, unsigned bandwidth,
                                         Admission& result) {
  H225::AdmissionRequest arq;
  const H225::Setup_UUIE& setup = setupPDU.GetBody().setup;
  arq.answerCall = true;
  arq.bandWidth = bandwidth;
  // A Setup without a called alias, or with an empty list, was addressed to us by IP alone, so our
  // own aliases stand for the destination.
  arq.destinationInfo = setup.destinationAddress && !setup.destinationAddress->empty() ? *setup.destinationAddress
                                                                                        : OurAliases();
  arq.srcInfo = setup.sourceAddress ? *setup.sourceAddress : H225::AliasAddresses();
  PIPSocket::Address localIP, remoteIP;
  WORD localPort = 0, remotePort = 0;
  if (connection.GetSignallingAddresses(localIP, localPort, remoteIP, remotePort)) {
    // The announced listener address is preferred to the socket's own, so that it agrees with what
    // the registration told the gatekeeper.
    arq.destCallSignalAddress = !callSignal.empty() ? callSignal.front()
                                                                       : ToTransport(localIP, localPort);
    arq.srcCallSignalAddress = setup.sourceCallSignalAddress ? *setup.sourceCallSignalAddress
                                                             : ToTransport(remoteIP, remotePort);
  }
  if (arq.srcInfo.empty()) {
    // Mandatory: the caller's name as it came, or its address.
    PString name = setupPDU.GetSourceName();
    // A name is cut to 256 characters, the limit of an H.323 ID. Without one, an empty alias is
    // added and then filled with the caller's transport address.
    arq.srcInfo.push_back(name.IsEmpty() ? H225::AliasAddress() : H225::AliasAddress::H323ID(name.Left(256).AsUCS2()));
    if (name.IsEmpty()) {
      arq.srcInfo.back().tag = H225::AliasAddress::Tag::transportID;
      arq.srcInfo.back().transportID = ToTransport(remoteIP, remotePort);
    }
  }
  return AskAdmission(connection, arq, result);
}

bool H323GatekeeperClient::AdmitOutgoing(H323Connection& connection, const PString& number,
                                         const H225::TransportAddress* destination, unsigned bandwidth,
                                         Admission& result) {
  H225::AdmissionRequest arq;
  arq.answerCall = false;
  arq.bandWidth = bandwidth;
  // "1001" is asked for as dialled digits, "alice" as an H.323 ID. With an empty number the
  // destination rests on the address alone.
  if (!number.IsEmpty())
    arq.destinationInfo = H225::AliasAddresses{IsDialledDigits(number) ? H225::AliasAddress::DialledDigits(number.str())
                                                                       : H225::AliasAddress::H323ID(number.AsUCS2())};
  if (destination != nullptr)
    arq.destCallSignalAddress = *destination;
  arq.srcInfo = OurAliases();
  if (!callSignal.empty())
    arq.srcCallSignalAddress = callSignal.front();
  return AskAdmission(connection, arq, result);
}

// Only queues the DRQ and returns, so a call being cleared does not wait for the gatekeeper; the
// worker sends it from SendDisengages.
void H323GatekeeperClient::Disengage(H323Connection& connection) {
  const H323Connection::GatekeeperAdmission admission = connection.GetAdmission();
  std::lock_guard<std::mutex> lock(mutex);
  // Comes before the early return, so the periodic reports end even if no DRQ is due.
  regularInfo.erase(connection.GetCallToken());
  // Without an admission there is nothing to give back, and after a disengage on either side a
  // second one would name a call already gone.
  if (!admission.admitted || admission.disengaged)
    return;
  // Everything is copied out of the connection now, because it may no longer exist when the worker
  // gets to the queue.
  DisengageInfo info;
  H225::DisengageRequest& drq = info.drq;
  drq.endpointIdentifier = endpointId.empty() ? std::u16string(u"-") : endpointId;
  if (!gatekeeperId.empty())
    drq.gatekeeperIdentifier = gatekeeperId;
  drq.conferenceID = connection.GetConferenceIdentifier();
  drq.callReferenceValue = uint16_t(connection.GetCallReference());
  drq.callIdentifier = connection.GetCallIdentifier();
  drq.answeredCall = !connection.IsOriginating();
  // The general reason stays the same for every call; how it ended is told by the two cause
  // octets. Cause 16, normal clearing, gives 0x80 and 0x80 | 16 = 0x90.
  drq.disengageReason = H225::DisengageReason::normalDrop;
  // The Q.931 Cause contents: coding standard CCITT, location user, the cause.
  drq.terminationCauseIE = std::vector<uint8_t>{0x80, uint8_t(0x80 | (unsigned(connection.GetQ931Cause()) & 0x7f))};
  disengages.push_back(std::move(info));
  // Does by hand what Wake does, since Wake would lock the mutex that is already held here.
  wakeUp = true;
  wake.notify_all();
}

// Empties the queue one entry at a time, taking each out under the mutex and sending it without. A
// DRQ that gets no confirmation is logged and not queued again.
void H323GatekeeperClient::SendDisengages(unsigned tries) {
  for (;;) {
    DisengageInfo info;
    Target to;
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (disengages.empty())
        return;
      info = std::move(disengages.front());
      disengages.pop_front();
      // A gatekeeper that lost our registration has forgotten the call too.
      if (status.state != Registered)
        continue;
      to = gatekeeper;
    }
    H225::RasMessage request(Tag::disengageRequest);
    request.disengageRequest = std::move(info.drq);
    H225::RasMessage reply;
    if (Transact(request, to, reply, false, tries) != Answer::Confirmed)
      PTRACE(2, "RAS\tDRQ of call reference " << request.disengageRequest.callReferenceValue << " not confirmed");
  }
}

void H323GatekeeperClient::SendRegularInfo() {
  // Due calls are collected under the mutex and reported after it is released, because
  // NextSequenceNumber and SendInfoResponse both lock it.
  std::vector<PString> due;
  Target to;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (status.state != Registered)
      return;
    to = gatekeeper;
    const auto now = Clock::now();
    for (auto& [token, info] : regularInfo)
      if (info.due <= now) {
        due.push_back(token);
        // Counted from now and not from the missed time, so a worker held up for several intervals
        // sends one report rather than a burst.
        info.due = now + std::chrono::seconds(info.interval);
      }
  }
  for (const PString& token : due) {
    std::shared_ptr<H323Connection> connection = endpoint.FindConnection(token);
    if (connection == nullptr)
      continue;
    H225::CallIdentifier id = connection->GetCallIdentifier();
    // An unsolicited report needs a number of its own; it does not go through Transact and no
    // answer is awaited.
    SendInfoResponse(NextSequenceNumber(), uint16_t(connection->GetCallReference()), &id, to, true);
  }
}

// One pass does the registration work that is due, then the DRQs, then the reports, and sleeps
// until the next item. A slow transaction delays the rest, but no two of the worker's requests
// overlap.
void H323GatekeeperClient::WorkerMain(PThread&, INT) {
  while (!ending) {
    bool attempt = false, keepAlive = false;
    {
      std::lock_guard<std::mutex> lock(mutex);
      const auto now = Clock::now();
      // One or the other: while a registration is needed, there is none to keep alive.
      if (needRegistration)
        attempt = now >= nextAttempt;
      else
        keepAlive = now >= keepAliveDue;
    }
    if (attempt) {
      bool discover;
      {
        std::lock_guard<std::mutex> lock(mutex);
        discover = needDiscovery;
      }
      // Registers after a discovery if one is needed; a failed discovery skips the RRQ. During a
      // stop the failure is left alone, since no further target will be tried.
      if (!((!discover || Discover()) && Register(false)) && !ending) {
        bool again;
        {
          // A discovery that is now required is tried at once, once.
          std::lock_guard<std::mutex> lock(mutex);
          // True if the RRQ went out without discovery and was refused for the lack of it. The due
          // time has already passed, so the next pass discovers at once. If discovery had just
          // been done, NextGatekeeper takes over and no tight loop arises.
          again = needDiscovery && !discover;
        }
        if (!again)
          NextGatekeeper();
      }
    } else if (keepAlive) {
      // A gatekeeper lost on the keep-alive: the alternates first, from the top.
      if (!Register(true) && !ending && GetStatus().state == Lost) {
        {
          std::lock_guard<std::mutex> lock(mutex);
          alternateIndex = 0;
        }
        // Reached after silence alone. A rejected keep-alive leaves the state at Registering with
        // an attempt due now, so the same gatekeeper gets a full RRQ first.
        NextGatekeeper();
      }
    }
    SendDisengages();
    SendRegularInfo();

    std::unique_lock<std::mutex> lock(mutex);
    if (ending)
      break;
    auto until = Clock::now() + std::chrono::seconds(1);
    // The one second above caps the sleep, which matters where the keep-alive time is the latest
    // possible point. An earlier retry, renewal or report shortens it.
    until = std::min(until, needRegistration ? nextAttempt : keepAliveDue);
    for (const auto& [token, info] : regularInfo)
      until = std::min(until, info.due);
    if (!wakeUp)
      wake.wait_until(lock, until, [this] { return wakeUp || ending.load(); });
    // Cleared under the same lock that the wait returns with, so a wake-up set after this belongs
    // to the next pass.
    wakeUp = false;
  }
  // Stopping: the calls' DRQs, then the URQ.
  SendDisengages(1);
  // The DRQs have to go first: once the URQ is out, the registration they refer to is over. Both
  // need the state still to be Registered, which is why Idle is set last.
  Unregister();
  SetState(Idle);
}
