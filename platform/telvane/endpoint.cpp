#include "telvane/endpoint.h"

#include <malloc.h>

#include <kalcore/pmetrics.h>

#include <pwd.h>
#include <unistd.h>

#include <mutex>
#include <random>

namespace {

// The user running the program, as stacks commonly name their endpoint.
PString DefaultUserName() {
  if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_name != nullptr && *pw->pw_name != '\0')
    return PString(pw->pw_name);
  return "telvane";
}

}  // namespace

H323EndPoint::H323EndPoint() : nextCallReference(std::random_device{}() & 0x7fff) {
  localAliasNames.AppendString(DefaultUserName());
  // Every call has threads of its own; with an arena of the allocator per
  // thread (glibc's default, up to eight per core) each arena keeps what its
  // calls freed, and the service grows by far more than its calls need.
  static std::once_flag arenas;
  std::call_once(arenas, [] { mallopt(M_ARENA_MAX, 2); });
}

H323EndPoint::~H323EndPoint() {
  shuttingDown = true;
  RemoveListeners();
  ClearAllCalls(H323Connection::EndedByLocalUser, true);
  RemoveGatekeeper();
}

// ---- Settings ----

PString H323EndPoint::GetLocalUserName() const {
  PWaitAndSignal lock(settingsMutex);
  return localAliasNames.IsEmpty() ? PString() : localAliasNames[0];
}

void H323EndPoint::SetLocalUserName(const PString& name) {
  PWaitAndSignal lock(settingsMutex);
  if (name.IsEmpty())
    return;
  localAliasNames.clear();
  localAliasNames.AppendString(name);
}

PStringList H323EndPoint::GetAliasNames() const {
  PWaitAndSignal lock(settingsMutex);
  return localAliasNames;
}

void H323EndPoint::AddAliasName(const PString& name) {
  PWaitAndSignal lock(settingsMutex);
  if (!name.IsEmpty() && localAliasNames.GetStringsIndex(name) == P_MAX_INDEX)
    localAliasNames.AppendString(name);
}

void H323EndPoint::SetExternalAddress(const PIPSocket::Address& address) {
  PWaitAndSignal lock(settingsMutex);
  externalAddress = address;
}

PIPSocket::Address H323EndPoint::GetExternalAddress() const {
  PWaitAndSignal lock(settingsMutex);
  return externalAddress;
}

void H323EndPoint::SetProductInfo(const PString& name, const PString& version) {
  PWaitAndSignal lock(settingsMutex);
  productName = name;
  productVersion = version;
}

PString H323EndPoint::GetProductName() const {
  PWaitAndSignal lock(settingsMutex);
  return productName;
}

PString H323EndPoint::GetProductVersion() const {
  PWaitAndSignal lock(settingsMutex);
  return productVersion;
}

// ---- Gatekeeper ----

bool H323EndPoint::SetGatekeeper(const H323GatekeeperClient::Settings& given) {
  H323GatekeeperClient::Settings settings = given;
  if (settings.names.IsEmpty())
    settings.names = GetAliasNames();
  PIPSocket::Address bind = PIPSocket::Address::GetAny();
  if (settings.callSignalAddresses.empty()) {
    PWaitAndSignal lock(listenersMutex);
    const PIPSocket::Address external = GetExternalAddress();
    for (const auto& listener : listeners) {
      const PIPSocket::Address ip = external.IsAny() ? listener->GetListenerAddress() : external;
      settings.callSignalAddresses.push_back(ToH225Address(ip, listener->GetListenerPort()));
    }
    // RAS from the interface of the call signalling, when it has just one.
    if (!listeners.empty())
      bind = listeners.front()->GetListenerAddress();
  }
  std::shared_ptr<H323GatekeeperClient> old;
  {
    PWaitAndSignal lock(gatekeeperMutex);
    if (gatekeeper != nullptr && gatekeeper->GetSettings() == settings)
      return true;
    old = std::move(gatekeeper);
  }
  if (old != nullptr)
    old->Stop();  // URQ to the gatekeeper of the old settings
  old.reset();
  auto client = std::make_shared<H323GatekeeperClient>(*this);
  {
    PWaitAndSignal lock(settingsMutex);
    client->SetRequestTimeout(gatekeeperTiming.requestTimeout, gatekeeperTiming.tries);
    client->SetRetryInterval(gatekeeperTiming.retryFirst, gatekeeperTiming.retryMax);
  }
  if (!client->Start(settings, bind))
    return false;
  PWaitAndSignal lock(gatekeeperMutex);
  gatekeeper = std::move(client);
  return true;
}

void H323EndPoint::RemoveGatekeeper() {
  std::shared_ptr<H323GatekeeperClient> old;
  {
    PWaitAndSignal lock(gatekeeperMutex);
    old = std::move(gatekeeper);
  }
  if (old != nullptr)
    old->Stop();
}

std::shared_ptr<H323GatekeeperClient> H323EndPoint::GetGatekeeper() const {
  PWaitAndSignal lock(gatekeeperMutex);
  return gatekeeper;
}

bool H323EndPoint::IsGatekeeperAddress(const PIPSocket::Address& address) const {
  std::shared_ptr<H323GatekeeperClient> client = GetGatekeeper();
  return client != nullptr && client->IsGatekeeperAddress(address);
}

void H323EndPoint::SetGatekeeperTiming(const PTimeInterval& requestTimeout, unsigned tries,
                                       const PTimeInterval& retryFirst, const PTimeInterval& retryMax) {
  PWaitAndSignal lock(settingsMutex);
  gatekeeperTiming.requestTimeout = requestTimeout;
  gatekeeperTiming.tries = tries;
  gatekeeperTiming.retryFirst = retryFirst;
  gatekeeperTiming.retryMax = retryMax;
}

void H323EndPoint::OnRegistrationState(const H323GatekeeperClient::Status&) {}

// ---- Listeners ----

bool H323EndPoint::StartListener(const H323TransportAddress& address) {
  auto listener = std::make_unique<H323Listener>([this](PTCPSocket* socket) { OnAccept(socket); });
  if (!listener->Open(address))
    return false;
  PWaitAndSignal lock(listenersMutex);
  listeners.push_back(std::move(listener));
  return true;
}

bool H323EndPoint::ReplaceListeners(const H323TransportAddress& address, PString& error) {
  auto listener = std::make_unique<H323Listener>([this](PTCPSocket* socket) { OnAccept(socket); });
  if (!listener->Open(address)) {
    error = listener->GetErrorText();
    // The port may be held by the very listener to be replaced (the same
    // port on another interface): then it goes first, and comes back when
    // the new one still cannot open.
    std::vector<H323TransportAddress> old = GetListenerAddresses();
    PIPSocket::Address ip;
    WORD port = 0;
    bool samePort = address.GetIpAndPort(ip, port) &&
                    std::any_of(old.begin(), old.end(), [&](const H323TransportAddress& a) {
                      PIPSocket::Address oldIP;
                      WORD oldPort = 0;
                      return a.GetIpAndPort(oldIP, oldPort) && oldPort == port;
                    });
    if (!samePort)
      return false;
    RemoveListeners();
    if (!listener->Open(address)) {
      error = listener->GetErrorText();
      for (const H323TransportAddress& a : old)
        StartListener(H323TransportAddress(a + "+"));
      return false;
    }
  }
  std::vector<std::unique_ptr<H323Listener>> ending;
  {
    PWaitAndSignal lock(listenersMutex);
    ending.swap(listeners);
    listeners.push_back(std::move(listener));
  }
  ending.clear();  // closes them and waits for their threads
  return true;
}

void H323EndPoint::RemoveListeners() {
  std::vector<std::unique_ptr<H323Listener>> ending;
  {
    PWaitAndSignal lock(listenersMutex);
    ending.swap(listeners);
  }
  ending.clear();  // closes them and waits for their threads
}

bool H323EndPoint::HasListener() const {
  PWaitAndSignal lock(listenersMutex);
  return !listeners.empty();
}

WORD H323EndPoint::GetListenerPort() const {
  PWaitAndSignal lock(listenersMutex);
  return listeners.empty() ? 0 : listeners.front()->GetListenerPort();
}

std::vector<H323TransportAddress> H323EndPoint::GetListenerAddresses() const {
  PWaitAndSignal lock(listenersMutex);
  std::vector<H323TransportAddress> addresses;
  for (const auto& listener : listeners)
    addresses.push_back(listener->GetTransportAddress());
  return addresses;
}

// ---- Calls ----

H323Connection* H323EndPoint::CreateConnection(unsigned callReference) {
  return new H323Connection(*this, callReference);
}

void H323EndPoint::OnConnectionCleared(H323Connection&) {}

unsigned H323EndPoint::NewCallReference() {
  PWaitAndSignal lock(connectionsMutex);
  nextCallReference = (nextCallReference + 1) & 0x7fff;
  if (nextCallReference == 0)
    nextCallReference = 1;
  return nextCallReference;
}

PString H323EndPoint::NewCallToken(unsigned callReference) {
  PWaitAndSignal lock(connectionsMutex);
  return PString::Printf("call%u/%u", ++callCount, callReference);
}

void H323EndPoint::AddConnection(const std::shared_ptr<H323Connection>& connection) {
  PWaitAndSignal lock(connectionsMutex);
  connections[connection->GetCallToken()] = connection;
}

void H323EndPoint::RemoveConnection(const PString& token) {
  std::shared_ptr<H323Connection> connection;
  bool last;
  {
    PWaitAndSignal lock(connectionsMutex);
    auto it = connections.find(token);
    if (it == connections.end())
      return;
    connection = std::move(it->second);
    connections.erase(it);
    last = connections.empty();
  }
  // The connection may be destroyed here, outside the lock.
  connection.reset();
  // What the calls' threads allocated goes back to the system once none is
  // left, rather than staying in their arenas.
  if (last)
    malloc_trim(0);
}

std::shared_ptr<H323Connection> H323EndPoint::FindConnection(const PString& token) const {
  PWaitAndSignal lock(connectionsMutex);
  auto it = connections.find(token);
  return it != connections.end() ? it->second : nullptr;
}

bool H323EndPoint::ClearCall(const PString& token, H323Connection::CallEndReason reason) {
  std::shared_ptr<H323Connection> connection = FindConnection(token);
  if (connection == nullptr)
    return false;
  connection->ClearCall(reason);
  return true;
}

PStringList H323EndPoint::GetAllConnections() const {
  PWaitAndSignal lock(connectionsMutex);
  PStringList tokens;
  for (const auto& [token, connection] : connections)
    tokens.AppendString(token);
  return tokens;
}

PINDEX H323EndPoint::GetConnectionCount() const {
  PWaitAndSignal lock(connectionsMutex);
  return connections.size();
}

void H323EndPoint::ClearAllCalls(H323Connection::CallEndReason reason, bool wait) {
  std::vector<std::shared_ptr<H323Connection>> calls;
  {
    PWaitAndSignal lock(connectionsMutex);
    for (const auto& [token, connection] : connections)
      calls.push_back(connection);
    for (const auto& [transport, pending] : pendingTransports)
      transport->Close();
  }
  for (const auto& connection : calls)
    connection->ClearCall(reason, Q931::NormalCallClearing, H323Connection::ClearAtOnce);
  calls.clear();
  if (!wait)
    return;
  for (;;) {
    {
      PWaitAndSignal lock(connectionsMutex);
      if (signallingThreads == 0)
        return;
      for (const auto& [transport, pending] : pendingTransports)
        transport->Close();
    }
    threadEnded.Wait(PTimeInterval(100));
  }
}

void H323EndPoint::ThreadEnded() {
  // Signalled under the lock: once the count is seen at zero the endpoint
  // may be destroyed, and this thread must be done with it by then.
  PWaitAndSignal lock(connectionsMutex);
  signallingThreads--;
  threadEnded.Signal();
}

void H323EndPoint::FinishCall(const std::shared_ptr<H323Connection>& connection) {
  connection->CleanUp();
  if (std::shared_ptr<H323GatekeeperClient> client = GetGatekeeper())
    client->Disengage(*connection);
  connection->OnCleared();
  OnConnectionCleared(*connection);
  PTRACE(3, "H323\tCall " << connection->GetCallToken() << " ended: "
                          << H323Connection::GetCallEndReasonText(connection->GetCallEndReason()));
  RemoveConnection(connection->GetCallToken());
}

bool H323EndPoint::MakeCall(const H323TransportAddress& remote, const PString& number, PString& token) {
  if (shuttingDown)
    return false;
  unsigned callReference = NewCallReference();
  std::shared_ptr<H323Connection> connection(CreateConnection(callReference));
  if (connection == nullptr)
    return false;
  token = NewCallToken(callReference);
  connection->SetCallToken(token);
  connection->AttachSignalChannel(std::make_shared<H323TransportTCP>(), true);
  {
    PWaitAndSignal lock(connectionsMutex);
    connections[token] = connection;
    signallingThreads++;
  }
  PThread* thread = PThread::Create(
      PNotifier([this, connection, remote, number](PObject&, INT) {
        connection->RunOutgoing(remote, number);
        FinishCall(connection);
        ThreadEnded();
      }),
      0, PThread::AutoDeleteThread, PThread::NormalPriority, "H225 Caller");
  if (thread == nullptr) {
    RemoveConnection(token);
    ThreadEnded();
    return false;
  }
  return true;
}

// ---- Incoming connections ----

void H323EndPoint::OnAccept(PTCPSocket* socket) {
  auto transport = std::make_shared<H323TransportTCP>(socket);
  bool probation;
  {
    PWaitAndSignal lock(connectionsMutex);
    // A caller must not tie up threads by opening connections and saying
    // nothing, nor one host keep out the calls of others. Beyond its share
    // a host's new connection has only a moment to speak: a busy gateway's
    // burst is answered, a flood's silent connections are soon let go.
    const PIPSocket::Address from = transport->GetRemoteAddress();
    const PString source = from.AsString();
    unsigned& fromSource = pendingPerAddress[source];
    HostPending host;
    if (fromSource >= maxPendingPerAddress)
      host = PendingFrom(from);
    const bool overShare = host.silent >= maxPendingPerAddress;
    // A host whose silent connections outlive a probation floods, it does not call.
    probation = overShare && !host.longSilent;
    if (shuttingDown || pendingTransports.size() >= maxPending ||
        (overShare && (host.longSilent || host.onProbation >= ProbationShare * maxPendingPerAddress))) {
      // A flood is traced now and then, not once a connection.
      if (pendingRefused++ % 100 == 0)
        PTRACE(2, "H225\tConnection from " << transport->GetRemoteText() << " refused: "
                                           << pendingTransports.size() << " waiting for their Setup, " << fromSource
                                           << " of them from " << source << "; " << pendingRefused << " refused so far");
      if (fromSource == 0)
        pendingPerAddress.erase(source);
      return;
    }
    fromSource++;
    pendingTransports[transport] = Pending{PTimer::Tick(), probation};
    signallingThreads++;
  }
  // Raised until the Setup is refused or answered (H323Connection::RunIncoming
  // lowers it), so that neither waits behind the calls in progress.
  PThread* thread = PThread::Create(PNotifier([this, transport, probation](PObject&, INT) {
                                      HandleIncoming(transport, probation);
                                      ThreadEnded();
                                    }),
                                    0, PThread::AutoDeleteThread, PThread::HighPriority, "H225 Answer");
  if (thread == nullptr) {
    {
      PWaitAndSignal lock(connectionsMutex);
      ErasePending(transport);
    }
    ThreadEnded();
  }
}

H323EndPoint::HostPending H323EndPoint::PendingFrom(const PIPSocket::Address& source) const {
  // Only those that have sent nothing count against their host: a busy
  // moment's connections whose Setup waits for its thread to run are a
  // gateway's calls, not a flood.
  const PTimeInterval probationStart = PTimer::Tick() - PTimeInterval(ProbationMs);
  HostPending host;
  for (const auto& [transport, pending] : pendingTransports) {
    if (transport->GetRemoteAddress() != source)
      continue;
    if (pending.probation)
      host.onProbation++;
    if (!transport->HasInputWaiting()) {
      host.silent++;
      host.longSilent = host.longSilent || pending.since < probationStart;
    }
  }
  return host;
}

void H323EndPoint::ErasePending(const std::shared_ptr<H323TransportTCP>& transport) {
  if (pendingTransports.erase(transport) == 0)
    return;
  auto it = pendingPerAddress.find(transport->GetRemoteAddress().AsString());
  if (it != pendingPerAddress.end() && --it->second == 0)
    pendingPerAddress.erase(it);
}

bool H323EndPoint::SendRefusal(H323TransportTCP& transport, unsigned callReference, Q931::CauseValues cause,
                               const H225::CallIdentifier& callIdentifier) {
  H323SignalPDU pdu;
  pdu.GetQ931().BuildReleaseComplete(callReference, true);
  pdu.GetQ931().SetCause(cause);
  pdu.BuildBody(H225::H323_MessageBody::Tag::releaseComplete, callIdentifier);
  pdu.GetBody().releaseComplete.reason = H225::ReleaseCompleteReason(H225::ReleaseCompleteReason::Tag::undefinedReason);
  PBYTEArray raw;
  if (!pdu.Write(raw))
    return false;
  // Said once it is on its way: the trace costs more than the message.
  const bool written = transport.WritePDU(raw);
  PTRACE(3, "H225\tSent " << pdu);
  return written;
}

void H323EndPoint::HandleIncoming(const std::shared_ptr<H323TransportTCP>& transport, bool probation) {
  PTRACE(4, "H225\tConnection from " << transport->GetRemoteText() << (probation ? " beyond its host's share" : ""));
  const PTimeInterval setupDeadline = PTimer::Tick() + GetSetupTimeout();
  // Until something comes, the deadline is a short one.
  const PTimeInterval firstMessage =
      probation ? std::min(GetFirstMessageTimeout(), PTimeInterval(ProbationMs)) : GetFirstMessageTimeout();
  PTimeInterval deadline = std::min(setupDeadline, PTimer::Tick() + firstMessage);
  std::shared_ptr<H323Connection> connection;
  // On the heap: the message is large, and the thread's stack stays with
  // the call for its whole life.
  auto setupPDU = std::make_unique<H323SignalPDU>();
  bool admitted = false;

  while (!shuttingDown) {
    PTimeInterval now = PTimer::Tick();
    if (now >= deadline) {
      PTRACE(2, "H225\tNo " << (deadline < setupDeadline ? "message" : "Setup") << " from " << transport->GetRemoteText()
                            << " in time; closing");
      break;
    }
    transport->SetReadTimeout(std::min(deadline - now, PTimeInterval(1000)));
    PBYTEArray raw;
    if (!transport->ReadPDU(raw)) {
      if (transport->IsTimedOut())
        continue;
      break;
    }
    deadline = setupDeadline;
    H323SignalPDU::ReadResult result = setupPDU->Read(raw);
    if (result == H323SignalPDU::ReadBadQ931) {
      PTRACE(2, "H225\tMalformed Q.931 message from " << transport->GetRemoteText() << " ignored");
      continue;
    }
    const Q931& q931 = setupPDU->GetQ931();
    if (q931.GetMessageType() != Q931::SetupMsg) {
      // No call yet: anything but a Setup names a call that does not exist.
      if (q931.GetMessageType() != Q931::ReleaseCompleteMsg && q931.GetCallReference() != 0)
        SendRefusal(*transport, q931.GetCallReference(), Q931::InvalidCallReference, H225::CallIdentifier());
      continue;
    }
    H225::CallIdentifier callIdentifier{};
    if (result == H323SignalPDU::ReadOK && setupPDU->GetBodyTag() == H225::H323_MessageBody::Tag::setup)
      callIdentifier = setupPDU->GetBody().setup.callIdentifier;
    else {
      PTRACE(2, "H225\tSetup from " << transport->GetRemoteText() << " without H.225.0 Setup contents; refused");
      SendRefusal(*transport, q931.GetCallReference(),
                  result == H323SignalPDU::ReadNoUserUser ? Q931::MandatoryIEMissing : Q931::InvalidIEContents,
                  callIdentifier);
      break;
    }
    const unsigned limit = maxCalls;
    {
      PWaitAndSignal lock(connectionsMutex);
      // Its Setup has come: from here on it no longer counts against its host.
      ErasePending(transport);
      if (limit != 0 && connections.size() + admitting >= limit) {
        refusedAtLimit++;
      } else {
        admitting++;
        admitted = true;
      }
    }
    if (!admitted) {
      static PMetrics::Counter& refusals = PMetrics::Registry::Default().AddCounter(
          "vocarta_calls_refused_at_limit_total", "Calls refused with cause 42 for the Maximum Calls limit");
      refusals.Increment();
      SendRefusal(*transport, q931.GetCallReference(), Q931::Congestion, callIdentifier);
      PTRACE(2, "H225\tSetup from " << transport->GetRemoteText() << " refused: " << limit << " calls in progress");
      break;
    }
    connection.reset(CreateConnection(q931.GetCallReference()));
    if (connection == nullptr) {
      SendRefusal(*transport, q931.GetCallReference(), Q931::ResourceUnavailable, callIdentifier);
      break;
    }
    break;
  }

  {
    PWaitAndSignal lock(connectionsMutex);
    ErasePending(transport);
    if (admitted && connection == nullptr)
      admitting--;
  }
  if (connection == nullptr) {
    transport->ShutdownWrite();
    transport->Close();
    return;
  }
  connection->SetCallToken(NewCallToken(connection->GetCallReference()));
  connection->AttachSignalChannel(transport, false);
  {
    PWaitAndSignal lock(connectionsMutex);
    connections[connection->GetCallToken()] = connection;
    admitting--;
  }
  if (shuttingDown)
    connection->ClearCall(H323Connection::EndedByLocalBusy, Q931::ResourceUnavailable);
  else
    connection->RunIncoming(std::move(setupPDU));
  FinishCall(connection);
}
