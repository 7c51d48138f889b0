/*
 * Runs a web service: an accepting thread takes connections within set limits, and a thread of its
 * own serves each admitted one request after request. Pages pass through a macro expander that may
 * first load a page file and check its signature. Three locks split the shared state:
 * listenerMutex guards the listening socket, its address and last error; threadsMutex the thread
 * list and the counts per address; restartMutex the thread that owes a re-initialisation. A
 * successful configuration post marks its own thread through RequestRestart, and ServeConnection
 * re-initialises once that connection's server is gone.
 */
#include "kalclass/httpsvc.h"

#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <functional>

namespace {

// Page files are small; a bigger one is not a page.
bool ReadWholeFile(const PString& name, PString& text) {
  // The length is checked before reading, so an oversized file costs no memory. On failure the
  // caller's text is left untouched, which ProcessMacros relies on to keep the page it already
  // has. An empty file counts as success.
  PFile file;
  if (!file.Open(PFilePath(name), PFile::ReadOnly))
    return false;
  off_t length = file.GetLength();
  if (length < 0 || length > static_cast<off_t>(PServiceHTML::MaxExpandedSize))
    return false;
  text = file.ReadString(static_cast<PINDEX>(length));
  return true;
}

// Null both when no process object exists and when the process is of another kind. The page
// functions use this rather than PHTTPServiceProcess::Current, which aborts, so pages can still be
// built outside a service.
PHTTPServiceProcess* CurrentService() {
  if (!PProcess::HasCurrent())
    return nullptr;
  return dynamic_cast<PHTTPServiceProcess*>(&PProcess::Current());
}

// In calendar order: the index plus one is the month number given to PTime.
const char* const MonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

// ---------------------------------------------------------------------------

PHTTPServiceProcess::PHTTPServiceProcess(const Info& inf)
    : PServiceProcess(inf.manufacturersName, inf.productName, inf.majorVersion, inf.minorVersion,
                      inf.buildStatus, inf.buildNumber),
      macroKeyword("macro"),
      signatureKey(inf.signatureKey),
      compilationDate(ParseCompilationDate(inf.compilationDate)),
      manufacturersHomePage(inf.manufacturersHomePage != nullptr ? inf.manufacturersHomePage : DefaultHomePage),
      manufacturersEmail(inf.manufacturersEmail != nullptr ? inf.manufacturersEmail : DefaultEMail),
      productHTML(inf.productHTML != nullptr ? inf.productHTML : inf.productName),
      gifHTML(inf.gifHTML),
      rightsHolder(inf.rightsHolder != nullptr ? inf.rightsHolder : DefaultRightsHolder),
      rightsHomePage(inf.rightsHomePage != nullptr ? inf.rightsHomePage : manufacturersHomePage.c_str()),
      rightsEmail(inf.rightsEmail != nullptr ? inf.rightsEmail : manufacturersEmail.c_str()) {
  // Without an image name nothing is registered and gifHTML stays as given. The initialisers above
  // read manufacturersHomePage and manufacturersEmail for the rights defaults, so those two
  // members must be declared before the ones that read them.
  if (inf.gifFilename == nullptr || *inf.gifFilename == '\0')
    return;
  PFilePath gifFile(PFilePath(GetFile()).GetDirectory(), inf.gifFilename);
  // The name space owns the resource even when the path is taken, so the result needs no cleanup
  // here.
  httpSpace.AddResource(new PServiceHTTPFile(inf.gifFilename, gifFile), PHTTPSpace::ErrorOnExist);
  // Ready-made HTML in the product information wins over the tag built here.
  if (gifHTML.IsEmpty()) {
    gifHTML = PString::Printf("<img src=\"/%s\" alt=\"%s!\"", inf.gifFilename, inf.productName);
    // The tag is still open at this point so that the size can be added. One dimension of 0 leaves
    // out both.
    if (inf.gifWidth != 0 && inf.gifHeight != 0)
      gifHTML += PString::Printf(" width=%i height=%i", inf.gifWidth, inf.gifHeight);
    gifHTML += " align=absmiddle>";
  }
}

// The accepting thread holds a reference to this object, so an open listener is closed and its
// thread waited for before the members are destroyed.
PHTTPServiceProcess::~PHTTPServiceProcess() {
  StopListening();
}

// For callers that cannot do without a service: the reference is valid whenever this returns.
PHTTPServiceProcess& PHTTPServiceProcess::Current() {
  PHTTPServiceProcess* process = CurrentService();
  if (process == nullptr) {
    PAssertAlways("Not a HTTP service!");
    // There is no object to answer with: a caller that goes on would use a
    // process that does not exist.
    std::abort();
  }
  return *process;
}

// Works by fixed positions. "12:34:56Jan  5 2024" has 19 characters with colons at 2 and 5; the
// date starts at 8 and gives the parts Jan, 5 and 2024. PTime takes second 56, minute 34, hour 12,
// day 5, month 1, year 2024. A null text gives PTime(0).
PTime PHTTPServiceProcess::ParseCompilationDate(const char* text) {
  if (text == nullptr)
    return PTime(0);
  PString str(text);
  // "hh:mm:ss" then "Mmm dd yyyy".
  if (str.GetLength() >= 19 && str[2] == ':' && str[5] == ':') {
    PString date = str.Mid(8).Trim();
    // Days below 10 are padded with a second blank; runs of blanks count as one separator, so
    // there are still three parts.
    PStringArray parts = date.Tokenise(" ", false);
    if (parts.GetSize() == 3) {
      for (int m = 0; m < 12; ++m) {
        // The operator compares without regard to case.
        if (parts[0] *= MonthNames[m]) {
          return PTime(static_cast<int>(str.Mid(6, 2).AsInteger()), static_cast<int>(str.Mid(3, 2).AsInteger()),
                       static_cast<int>(str.Left(2).AsInteger()), static_cast<int>(parts[1].AsInteger()), m + 1,
                       static_cast<int>(parts[2].AsInteger()));
        }
      }
    }
  }
  // Text in another layout, or with an unknown month name, is left to PTime's own parser, and what
  // that cannot read becomes PTime(0).
  PTime parsed(str);
  return parsed.IsValid() ? parsed : PTime(0);
}

// OnConfigChanged runs only after a successful Initialise, so a failed start does not trigger it.
bool PHTTPServiceProcess::OnStart() {
  if (!Initialise("Started"))
    return false;
  OnConfigChanged();
  return true;
}

void PHTTPServiceProcess::OnStop() {
  // A re-initialisation running meanwhile must not open a new listener that
  // nobody would close.
  stopping = true;
  StopListening();
  PSYSTEMLOG(Info, GetName() << " stopped.");
  PServiceProcess::OnStop();
}

// Pausing does not close the listener here; it runs the configuration hook and reports success.
bool PHTTPServiceProcess::OnPause() {
  OnConfigChanged();
  return true;
}

// A service that cannot be initialised again does not linger half set up: OnStop closes the
// listener and its connections first, then the process is told to end with the value 1.
void PHTTPServiceProcess::OnContinue() {
  if (Initialise("Restarted"))
    return;
  OnStop();
  SetTerminationValue(1);
  Terminate();
}

// Accepts any configuration by default. An override gets the pending values and puts its
// objections into the string; PConfigPage::CheckPending passes both through to here.
bool PHTTPServiceProcess::CheckConfiguration(const PConfig&, PString&) {
  return true;
}

PString PHTTPServiceProcess::GetServiceDependencies() const {
  return "EventLog";
}

// A readable header.html replaces the built header altogether. It is read on each call, so an
// edited file shows on the next page. Its macros come back unexpanded; the caller has to run
// ProcessMacros on them.
PString PHTTPServiceProcess::GetPageGraphic() {
  PString header;
  if (ReadWholeFile("header.html", header))
    return header;

  // The product, its version and the system it runs on, in words.
  PHTML html(PHTML::InBody);
  html << "<DIV class=\"header\">";
  // Writing the same heading twice opens and then closes it, and an anchor without an address
  // closes the open one. An image links to the welcome page, while a plain product name does not.
  if (gifHTML.IsEmpty())
    html << PHTML::Heading(1) << productHTML << PHTML::Heading(1);
  else
    html << PHTML::Anchor("/welcome.html") << gifHTML << PHTML::Anchor();
  html << "<DIV class=\"product\">" << productHTML << ' ' << GetVersion(true) << " on " << GetOSName() << ' '
       << GetOSVersion() << " (" << GetOSHardware() << ")" << PHTML::LineBreak() << "Built "
       << compilationDate.AsString("d MMMM yyyy") << " by " << PHTML::Anchor(manufacturersHomePage)
       << GetManufacturer() << PHTML::Anchor() << ", " << PHTML::Anchor("mailto:" + manufacturersEmail)
       << manufacturersEmail << PHTML::Anchor() << "</DIV></DIV>" << PHTML::HorizontalRule();
  // What the stream still buffers must reach the text before it is returned as a string.
  html.flush();
  return html;
}

// The year is that of the compilation date, not the current one, so it changes only with a new
// build.
PString PHTTPServiceProcess::GetCopyrightText() {
  PHTML html(PHTML::InBody);
  html << "Copyright &copy;" << compilationDate.AsString("yyyy") << " by " << PHTML::Anchor(rightsHomePage)
       << rightsHolder << PHTML::Anchor() << ", " << PHTML::Anchor("mailto:" + rightsEmail) << rightsEmail
       << PHTML::Anchor();
  html.flush();
  return html;
}

// Returning false means not handled. Despite the name, ProcessMacros asks this before it looks in
// the built-in table, so an override can also replace a built-in single macro by answering true
// for its name.
bool PHTTPServiceProcess::OnUnknownMacro(PHTTPRequest&, const PString&, PString&) {
  return false;
}

// Gives back a server bound to the socket, or null when none could be made or opened. The linger
// setting lets a close wait up to 5 seconds for unsent data to go out.
PHTTPServer* PHTTPServiceProcess::CreateServer(PTCPSocket& socket) {
  linger ling{1, 5};
  setsockopt(socket.GetHandle(), SOL_SOCKET, SO_LINGER, &ling, sizeof(ling));
  // The unique_ptr frees the server when Open fails. The socket is opened without handing it over,
  // because PHTTPServiceThread deletes it in its destructor.
  std::unique_ptr<PHTTPServer> server(NewServer(httpSpace));
  if (server == nullptr || !server->Open(&socket, false))
    return nullptr;
  // Must come before the first request, so that the first response carries the headers too.
  AddStandardHeaders(*server);
  return server.release();
}

// The place to supply another kind of server. Copies of a PHTTPSpace share one tree, so a resource
// added later is found by connections already open.
PHTTPServer* PHTTPServiceProcess::NewServer(PHTTPSpace& urlSpace) {
  return new PHTTPServer(urlSpace);
}

// The policy admits scripts, styles and images from this server alone and no inline ones, so pages
// must link to their scripts and style sheets. Framing is refused by two headers, as older
// browsers know only the second. A response that sets one of these fields itself keeps its own
// value.
void PHTTPServiceProcess::AddStandardHeaders(PHTTPServer& server) {
  server.AddStandardHeader("Content-Security-Policy",
                           "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self'; "
                           "object-src 'none'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'");
  server.AddStandardHeader("X-Content-Type-Options", "nosniff");
  server.AddStandardHeader("X-Frame-Options", "DENY");
  server.AddStandardHeader("Referrer-Policy", "same-origin");
}

WORD PHTTPServiceProcess::GetListenerPort() const {
  PWaitAndSignal lock(listenerMutex);
  return listener != nullptr ? listener->GetPort() : 0;
}

PIPSocket::Address PHTTPServiceProcess::GetListenerAddress() const {
  PWaitAndSignal lock(listenerMutex);
  return listenerAddress;
}

bool PHTTPServiceProcess::ListenForHTTP(WORD port, PSocket::Reusability reuse, PINDEX stackSize) {
  return ListenForHTTP(PIPSocket::Address::GetAny(), port, reuse, stackSize);
}

// An open listener that already fits is kept, with its connections: listening on 8080 and asked
// for 8080 at the same address, this returns true and ignores the reuse and stack arguments. Port
// 8081 or another address goes on to Listen.
bool PHTTPServiceProcess::ListenForHTTP(const PIPSocket::Address& bind, WORD port, PSocket::Reusability reuse,
                                        PINDEX stackSize) {
  {
    // The lock ends with this block. Listen may wait in StopListening for the accepting thread,
    // and that thread takes the same mutex in AcceptConnection.
    PWaitAndSignal lock(listenerMutex);
    // Port 0 asks for any port: the one open is as good as a new one.
    if (listener != nullptr && listener->IsOpen() && (listener->GetPort() == port || port == 0) &&
        listenerAddress == bind)
      return true;
  }
  return Listen(std::shared_ptr<PTCPSocket>(new PTCPSocket(port)), bind, reuse, stackSize);
}

// Takes ownership of the socket, also when listening fails. There is no test for a listener that
// already fits, so a success replaces the current one and closes its connections.
bool PHTTPServiceProcess::ListenForHTTP(PTCPSocket* socket, PSocket::Reusability reuse, PINDEX stackSize) {
  return Listen(std::shared_ptr<PTCPSocket>(socket), PIPSocket::Address::GetAny(), reuse, stackSize);
}

bool PHTTPServiceProcess::Listen(std::shared_ptr<PTCPSocket> newListener, const PIPSocket::Address& bind,
                                 PSocket::Reusability reuse, PINDEX stackSize) {
  // A null socket is refused before its port is read. The steps after this are to open the new
  // socket, stop the old listener, store the new one and start a thread for it.
  if (!PAssert(newListener != nullptr, "Null listener"))
    return false;
  // Set by OnStop before it closes the listener, so that a late re-initialisation ends here.
  if (stopping) {
    PSYSTEMLOG(Debug, "HTTPSVC\tNot listening on port " << newListener->GetPort() << ": the service is stopping");
    return false;
  }
  // The new listener opens before the old one closes: when it cannot, the
  // administration stays where it was. Room for a burst of connections: the
  // accepting thread takes them as fast as they come, and a short queue
  // would drop the others' first packets.
  bool opened = newListener->Listen(bind, ListenBacklog, newListener->GetPort(), reuse);
  if (!opened) {
    // The port may be the old listener's own (the same port on another
    // interface): that one goes first, and comes back when this one fails.
    std::shared_ptr<PTCPSocket> old = GetListener();
    // Kept with the old socket so that the former place can be opened again. The shared pointer
    // keeps the old socket object alive after StopListening lets go of it, so its port can still
    // be read.
    PIPSocket::Address oldAddress = GetListenerAddress();
    if (old != nullptr && old->IsOpen() && old->GetPort() == newListener->GetPort()) {
      StopListening();
      opened = newListener->Listen(bind, ListenBacklog, newListener->GetPort(), reuse);
      if (!opened) {
        // Fetched before the old port is reopened, because a success there empties
        // lastListenError; it is stored afterwards. The inner call finds no current listener and
        // so does not fall back a second time. The answer is false even when the old port is back,
        // since the port asked for is not open.
        PString error = newListener->GetErrorText();
        Listen(std::make_shared<PTCPSocket>(old->GetPort()), oldAddress, reuse, stackSize);
        PWaitAndSignal lock(listenerMutex);
        lastListenError = error;
        return false;
      }
    }
  }
  if (!opened) {
    PString error = newListener->GetErrorText();
    PSYSTEMLOG(Debug, "HTTPSVC\tListen on port " << newListener->GetPort() << " failed: " << error);
    PWaitAndSignal lock(listenerMutex);
    lastListenError = error;
    return false;
  }
  // Comes before the new listener is stored: StopListening closes whatever is stored, and an
  // accepting thread still running would pick up the new socket through AcceptConnection.
  StopListening();
  {
    PWaitAndSignal lock(listenerMutex);
    listener = newListener;
    listenerAddress = bind;
    lastListenError.MakeEmpty();
  }
  // With a stack size of 1000 or less no accepting thread is started, and the caller has to fetch
  // connections through AcceptConnection itself.
  if (stackSize > 1000) {
    {
      std::lock_guard<std::mutex> lock(threadsMutex);
      // Set before the thread exists, so that a StopListening that comes before the thread has run
      // still waits for it.
      listenerThreadRunning = true;
    }
    auto* thread = new PHTTPListenerThread(stackSize, *this);
    if (!thread->Resume()) {
      delete thread;
      // Main never ran, so it cannot clear the flag; left set, it would make the next
      // StopListening wait without end.
      ListenerThreadEnded();
      PSYSTEMLOG(Error, "HTTPSVC\tNo thread to accept connections on port " << newListener->GetPort());
      return false;
    }
  }
  return true;
}

PString PHTTPServiceProcess::GetLastListenError() const {
  PWaitAndSignal lock(listenerMutex);
  return lastListenError;
}

// Closes the listener and its connections, then waits for their threads. Returns at once when
// nothing is listening, so calling it twice does no harm.
void PHTTPServiceProcess::StopListening() {
  std::shared_ptr<PTCPSocket> old;
  {
    // Only the pointer is taken under the lock. Closing and waiting go on without it, because the
    // accepting thread needs listenerMutex to get through AcceptConnection.
    PWaitAndSignal lock(listenerMutex);
    if (listener == nullptr || !listener->IsOpen())
      return;
    old = listener;
  }
  PSYSTEMLOG(Debug, "HTTPSVC\tClosing listener socket on port " << old->GetPort());
  // Ends the wait in Accept: AcceptConnection then finds the listener closed and returns null,
  // which ends the accepting thread's loop.
  old->Close();

  // A service thread that re-listens (re-initialisation after a POST) cannot
  // wait for itself, nor for threads that wait on the name space it holds
  // locked: it closes their connections and lets them end by themselves.
  PThread* self = PThread::Current();
  // Held while going through the list: a thread's destructor must pass RemoveThread, which needs
  // this mutex, so the threads listed here cannot vanish during the loop.
  std::unique_lock<std::mutex> lock(threadsMutex);
  bool onServiceThread = false;
  for (PHTTPServiceThread* thread : serviceThreads) {
    if (thread == self)
      onServiceThread = true;
    else
      thread->Close();
  }
  // The accepting thread ends at once; it must be gone before a new listener
  // can take the descriptor the old one had. Closed connections end within
  // moments; the bound only keeps a stuck one from holding the stop.
  threadsChanged.wait(lock, [this] { return !listenerThreadRunning; });
  // The wait gives up the lock, so ending threads can take themselves off the list. On a service
  // thread the first test skips it, as that thread's own entry would keep the list from becoming
  // empty.
  if (!onServiceThread &&
      !threadsChanged.wait_for(lock, std::chrono::milliseconds(StopWaitMilliseconds), [this] { return serviceThreads.empty(); }))
    PSYSTEMLOG(Error, "HTTPSVC\t" << serviceThreads.size() << " connections did not end when closed");
  // Released before listenerMutex is taken, so this function does not hold both at once.
  lock.unlock();

  PWaitAndSignal listenerLock(listenerMutex);
  // Another thread may have stored a new listener meanwhile; that one must stay.
  if (listener == old)
    listener.reset();
}

// A limit of 0 would shut out everybody, so both are raised to at least 1. Connections already
// open are not cut when the limits go down.
void PHTTPServiceProcess::SetConnectionLimits(unsigned total, unsigned perAddress) {
  maxConnections = std::max(total, 1U);
  maxPerAddress = std::max(perAddress, 1U);
}

unsigned PHTTPServiceProcess::GetConnectionCount() const {
  std::lock_guard<std::mutex> lock(threadsMutex);
  return static_cast<unsigned>(serviceThreads.size());
}

// Has three outcomes the accepting loop depends on: null when the listener is gone and the loop
// must end, an open socket for a new connection, and a socket that is not open when one accept
// failed and the loop should try again. The caller owns the socket.
PTCPSocket* PHTTPServiceProcess::AcceptConnection() {
  std::shared_ptr<PTCPSocket> current;
  {
    // The copied shared pointer keeps the listener alive during the blocking Accept, while the
    // mutex stays free for StopListening and others.
    PWaitAndSignal lock(listenerMutex);
    current = listener;
  }
  if (current == nullptr || !current->IsOpen())
    return nullptr;

  auto socket = std::make_unique<PTCPSocket>();
  if (socket->Accept(*current))
    return socket.release();

  // A listener closed under the wait is no failure, whatever error it gave.
  if (!current->IsOpen())
    return nullptr;
  // An interrupted wait is no error worth a log entry; the caller gets a closed socket and tries
  // again.
  if (socket->GetErrorCode() != PChannel::Interrupted)
    PSYSTEMLOG(Error, "Accept failed for HTTP: " << socket->GetErrorText());
  return socket.release();
}

// Counts the connection for its address when both limits allow it. With 2 allowed per address, the
// third from the same one is refused while the first two last. An admission must be followed by a
// PHTTPServiceThread with the same source, since RemoveThread takes the count back.
bool PHTTPServiceProcess::AdmitConnection(DWORD source) {
  std::lock_guard<std::mutex> lock(threadsMutex);
  if (serviceThreads.size() >= maxConnections)
    return false;
  // Creates a count of 0 for a new address. As SetConnectionLimits keeps the limit at 1 or more,
  // that count passes and goes up to 1, so refusals leave no empty entries behind.
  unsigned& count = connectionsFrom[source];
  if (count >= maxPerAddress)
    return false;
  ++count;
  return true;
}

// The thread remembers its place so that RemoveThread needs no search. This relies on a container
// whose iterators stay valid while others come and go, as those of std::list do.
void PHTTPServiceProcess::AddThread(PHTTPServiceThread* thread) {
  std::lock_guard<std::mutex> lock(threadsMutex);
  thread->position = serviceThreads.insert(serviceThreads.end(), thread);
}

void PHTTPServiceProcess::RemoveThread(PHTTPServiceThread* thread) {
  std::lock_guard<std::mutex> lock(threadsMutex);
  serviceThreads.erase(thread->position);
  // An address whose last connection ends is dropped from the map, which would otherwise grow with
  // the addresses seen.
  auto from = connectionsFrom.find(thread->source);
  if (from != connectionsFrom.end() && --from->second == 0)
    connectionsFrom.erase(from);
  // Wakes a StopListening that waits for the list to become empty.
  threadsChanged.notify_all();
}

// Called by the accepting thread as its last act, and by Listen when that thread could not be
// started. StopListening waits for the flag to go down.
void PHTTPServiceProcess::ListenerThreadEnded() {
  std::lock_guard<std::mutex> lock(threadsMutex);
  listenerThreadRunning = false;
  threadsChanged.notify_all();
}

// Serves a connection to its end on the calling thread, and afterwards carries out the
// re-initialisation if this thread asked for one. The socket stays with the caller.
bool PHTTPServiceProcess::ServeConnection(PTCPSocket* socket) {
  if (socket == nullptr || !socket->IsOpen())
    return true;

  std::unique_ptr<PHTTPServer> server(CreateServer(*socket));
  if (server == nullptr) {
    // Why has been said where it failed (the TLS handshake, say).
    PSYSTEMLOG(Debug, "HTTP server creation/open failed.");
    return true;
  }
  while (server->ProcessCommand()) {
  }
  // The server goes first, so the reply to a configuration post is finished before Initialise may
  // close the listener and the other connections.
  server.reset();

  bool listening;
  {
    PWaitAndSignal lock(listenerMutex);
    listening = listener != nullptr && listener->IsOpen();
  }
  bool mine;
  {
    // Only the thread that RequestRestart recorded does the work; the others leave it alone and
    // end.
    PWaitAndSignal lock(restartMutex);
    mine = restartThread.has_value() && *restartThread == PThread::GetCurrentThreadId();
  }
  if (listening && mine && !stopping) {
    // Keeps requests out of the name space while Initialise runs. If Initialise listens anew,
    // StopListening runs on this very thread with the lock held, which is why it does not wait for
    // the other service threads.
    httpSpace.StartWrite();
    bool ok = Initialise("Restart\tInitialisation");
    if (ok) {
      PWaitAndSignal lock(restartMutex);
      restartThread.reset();
    }
    httpSpace.EndWrite();
    // What could not be applied has been reported; the service goes on
    // with what is in force rather than ending.
    if (!ok && !stopping)
      PSYSTEMLOG(Error, GetName() << " re-initialisation after the new configuration failed; what could not be "
                                     "applied keeps its setting in force");
  }
  return true;
}

// Records the calling thread and leaves the work to ServeConnection, once the connection has
// ended. While a request is pending a further one changes nothing: the first thread keeps the task
// and OnConfigChanged is not called again.
void PHTTPServiceProcess::RequestRestart() {
  {
    PWaitAndSignal lock(restartMutex);
    if (restartThread.has_value())
      return;
    restartThread = PThread::GetCurrentThreadId();
  }
  // Called outside the lock, so an override may itself use functions that take restartMutex, such
  // as IsRestartPending.
  OnConfigChanged();
}

bool PHTTPServiceProcess::IsRestartPending() const {
  PWaitAndSignal lock(restartMutex);
  return restartThread.has_value();
}

// ---------------------------------------------------------------------------

namespace {

// Ends a connection at once: a reset, with nothing left to send first.
void CloseAtOnce(PTCPSocket& socket) {
  // Replaces the linger of 5 seconds that CreateServer set and must come before the close.
  // StopListening closes connections one by one with threadsMutex held, and waiting 5 seconds for
  // each would hold up everything that needs that mutex.
  linger ling{1, 0};
  setsockopt(socket.GetHandle(), SOL_SOCKET, SO_LINGER, &ling, sizeof(ling));
  socket.Close();
}

}  // namespace

// The stack size passed in is for the service threads started later; the accepting thread itself
// runs on a fixed 256 KB.
PHTTPListenerThread::PHTTPListenerThread(PINDEX stack, PHTTPServiceProcess& app)
    : PThread(256 * 1024, AutoDeleteThread, NormalPriority, "HTTP Listener"), stackSize(stack), process(app) {}

// Accepts until the listener is gone. A connection is either refused and reset, or handed to a
// thread of its own, so one slow client does not hold up the next accept.
void PHTTPListenerThread::Main() {
  for (;;) {
    std::unique_ptr<PTCPSocket> socket(process.AcceptConnection());
    if (socket == nullptr)
      break;
    if (!socket->IsOpen()) {
      // Out of descriptors or the like: give the others a moment to end.
      PThread::Sleep(10);
      continue;
    }
    PIPSocket::Address peer;
    socket->GetPeerAddress(peer);
    // The address as a number is the key under which connections are counted, so connections
    // through one shared address share one allowance.
    DWORD source = peer.GetNetworkOrder();
    if (!process.AdmitConnection(source)) {
      // Logs the refusals numbered 1, 1001, 2001 and so on, so a flood of connections does not
      // flood the log as well.
      if (process.refusedConnections++ % 1000 == 0)
        PSYSTEMLOG(Warning, "HTTPSVC\tConnection from " << peer.AsString() << " closed: " << process.GetConnectionCount()
                                                        << " connections open, at most "
                                                        << process.GetMaxConnections() << " in all and "
                                                        << process.GetMaxConnectionsPerAddress()
                                                        << " from one address");
      CloseAtOnce(*socket);
      continue;
    }
    // The thread takes over the socket and enters the list in its constructor. Deleting one that
    // could not start therefore also frees the socket and takes back the admission.
    auto* thread = new PHTTPServiceThread(stackSize, process, socket.release(), source);
    // Once started it deletes itself; until then it is ours.
    if (!thread->Resume())
      delete thread;
  }
  // Nothing may use the process after this: StopListening can now return, and the process object
  // may be destroyed.
  process.ListenerThreadEnded();
}

// A stack size below MinimumStackSize is raised to it.
PHTTPServiceThread::PHTTPServiceThread(PINDEX stack, PHTTPServiceProcess& app, PTCPSocket* accepted, DWORD from)
    : PThread(std::max(stack, MinimumStackSize), AutoDeleteThread, NormalPriority, "HTTP Service"),
      process(app),
      source(from),
      socket(accepted) {
  // Done here rather than in Main, so the connection counts towards the limit and can be closed by
  // StopListening before the thread has begun to run.
  process.AddThread(this);
}

// The socket is deleted and cleared under socketMutex, so a Close from another thread finds either
// a whole socket or null. That mutex is released before RemoveThread takes threadsMutex:
// StopListening locks them the other way round, and holding both here could deadlock.
PHTTPServiceThread::~PHTTPServiceThread() {
  {
    std::lock_guard<std::mutex> lock(socketMutex);
    delete socket;
    socket = nullptr;
  }
  process.RemoveThread(this);
}

void PHTTPServiceThread::Main() {
  // The runtime keeps the name as given: the identity goes in here.
  SetThreadName(PString::Printf("HTTP Service:%lx", static_cast<unsigned long>(GetThreadId())));
  process.ServeConnection(socket);
}

// Called from StopListening on another thread. It closes the socket without deleting it, because
// ServeConnection may still be using the object; its next read or write fails and the thread ends
// by itself.
void PHTTPServiceThread::Close() {
  std::lock_guard<std::mutex> lock(socketMutex);
  if (socket != nullptr && socket->IsOpen())
    CloseAtOnce(*socket);
}

// ---------------------------------------------------------------------------
// Service pages.

PTime PServiceExpiryTime() {
  // Made once: every request asks, and the local zone does not change under us.
  static const PTime expiry(0, 0, 0, 1, 1, 1980);
  // Midnight on 1 January 1980. The service pages give this long past date as their expiry, so a
  // page filled from macros is out of date as soon as it is sent and is not shown again from a
  // cache.
  return expiry;
}

// Writes the page up to the end of its heading and leaves the body open for the caller to go on.
// The help link, when there is one, stands inside the heading. Outside a service the page simply
// has no graphic.
PServiceHTML::PServiceHTML(const char* title, const char* help, const char* helpGif) {
  PHTTPServiceProcess* process = CurrentService();
  PString graphic = process != nullptr ? process->GetPageGraphic() : PString();
  SetLanguage("en");
  *this << Title(title) << HeadElements() << Body() << graphic << Heading(1) << title;
  if (help != nullptr)
    *this << "&nbsp;" << Anchor(help) << Image(helpGif, "Help", 48, 23, "align=absmiddle") << Anchor();
  *this << Heading(1) << Paragraph();
  flush();
}

// Has to be written between the title and the body, so that it lands in the head. The links for
// style sheet and icon appear only when the service has them set, and their values are escaped
// because they stand inside attributes.
PString PServiceHTML::HeadElements() {
  PString head = "<META charset=\"utf-8\">\r\n<META name=\"viewport\" content=\"width=device-width, initial-scale=1\">\r\n";
  PHTTPServiceProcess* process = CurrentService();
  if (process == nullptr)
    return head;
  if (!process->GetStyleSheet().IsEmpty())
    head += "<LINK rel=\"stylesheet\" href=\"" + PHTML::Escape(process->GetStyleSheet()) + "\">\r\n";
  if (!process->GetIcon().IsEmpty())
    head += "<LINK rel=\"icon\" type=\"" + PHTML::Escape(process->GetIconType()) + "\" href=\"" +
            PHTML::Escape(process->GetIcon()) + "\">\r\n";
  return head;
}

// Any text a client can choose must pass through here before it enters a page: ProcessMacros scans
// inserted text again, so a macro comment in a query value would otherwise be expanded.
PString PServiceHTML::EscapeRequestText(const PString& text) {
  // The escaping takes '#' too, so no macro can come of the text.
  return PHTTPServer::EscapeHTML(text);
}

void PServiceHTML::SpliceStandardHeaders(PString& text) {
  PHTTPServiceProcess* process = CurrentService();
  if (process == nullptr)
    return;
  PString manufacturerMarker = "<!--Standard_" + process->GetManufacturer() + "_Header-->";
  const char* const brackwaterMarker = "<!--Standard_Brackwater_Header-->";
  const char* const copyrightMarker = "<!--Standard_Copyright_Header-->";
  // The search comes first because building the graphic may read header.html from disk, which a
  // page without the marker should not cost.
  if (text.Find(manufacturerMarker) != P_MAX_INDEX)
    text.Replace(manufacturerMarker, process->GetPageGraphic(), true);
  if (text.Find(brackwaterMarker) != P_MAX_INDEX)
    text.Replace(brackwaterMarker, process->GetPageGraphic(), true);
  if (text.Find(copyrightMarker) != P_MAX_INDEX)
    text.Replace(copyrightMarker, process->GetCopyrightText(), true);
}

// Returns the signature and puts the page without its signature comment into the second argument.
// A page without one comes back whole, with an empty signature.
PString PServiceHTML::ExtractSignature(const PString& html, PString& out) {
  // The repeated group takes single dashes but not two in a row, so a match cannot run past the
  // end of its comment into the page.
  static const PRegularExpression signatureRe("<?!--#brackwater[ \t\r\n]+signature[ \t\r\n]+(-?[^-])+-->?",
                                              PRegularExpression::Extended | PRegularExpression::IgnoreCase);
  out = html;
  PINDEX pos, len;
  if (!html.FindRegEx(signatureRe, pos, len))
    return PString();
  PString comment = html.Mid(pos, len);
  out.Delete(pos, len);
  PINDEX word = PCaselessString(comment).Find("signature");
  PINDEX lastDash = comment.FindLast('-');
  // The word has 9 letters and a blank follows it. With the word at 16 and the closing dashes at
  // 29 and 30, start is 26 and end 29, which leaves the three characters between.
  PINDEX start = word + 10;
  PINDEX end = lastDash >= 1 ? lastDash - 1 : 0;
  // Also guards the subtraction below: without text between the word and the closing dashes the
  // length would not be positive.
  if (end <= start)
    return PString();
  return comment.Mid(start, end - start).Trim();
}

// Digests the page with MD5 and encodes the result with the key. A lone CR, a lone LF and the pair
// CR LF all enter the digest as CR LF, so a file keeps its signature when it moves between systems
// with different line ends. A last line without an end gets none added.
PString PServiceHTML::CalculateSignature(const PString& html, const PTEACypher::Key& key) {
  PMessageDigest5 digestor;
  const std::string& s = html.str();
  size_t pos = 0;
  while (pos < s.size()) {
    size_t eol = s.find_first_of("\r\n", pos);
    if (eol == std::string::npos) {
      digestor.Process(s.data() + pos, static_cast<PINDEX>(s.size() - pos));
      break;
    }
    if (eol > pos)
      digestor.Process(s.data() + pos, static_cast<PINDEX>(eol - pos));
    digestor.Process("\r\n", 2);
    pos = eol + 1;
    // The pair counts as one line end, so its second half is stepped over.
    if (s[eol] == '\r' && pos < s.size() && s[pos] == '\n')
      ++pos;
  }
  PBYTEArray digest;
  digestor.Complete(digest);
  // The digest fills the first 16 bytes and the other 7 stay zero. The whole block is encoded, so
  // another size would invalidate existing signatures.
  BYTE data[23] = {};
  std::memcpy(data, digest.data(), std::min<size_t>(16, digest.GetSize()));
  PTEACypher cypher(key);
  return cypher.Encode(data, sizeof(data));
}

// The digest covers the page without its signature comment, so a page has to be signed in that
// form. A missing signature fails, and so does a check outside a service, where there is no key.
bool PServiceHTML::CheckSignature(const PString& html) {
  PHTTPServiceProcess* process = CurrentService();
  if (process == nullptr)
    return false;
  PString unsignedText;
  PString signature = ExtractSignature(html, unsignedText);
  return !signature.IsEmpty() && signature == CalculateSignature(unsignedText, process->GetSignatureKey());
}

// The name is escaped because it can come from the request's URL. The page takes the place of the
// refused text.
PString PServiceHTML::InvalidSignaturePage(const PString& fileName) {
  PHTML html;
  html << PHTML::Title("Invalid OEM Signature") << PHTML::Body() << PHTML::Heading(1) << "Invalid OEM Signature"
       << PHTML::Heading(1) << "The HTML file \"" << PHTML::Escape(fileName)
       << "\" has been altered since it was signed, or carries no signature. It is not shown."
       << PHTML::Body();
  html.flush();
  return html;
}

// ---------------------------------------------------------------------------
// The macros.

namespace {

// One entry of the macro table. A block macro gets the text between its start and end comments, a
// single one an empty block. Names compare without regard to case, and an entry with no function
// expands to nothing.
class ServiceMacro {
 public:
  using Function = std::function<PString(PHTTPRequest&, const PString& args, const PString& block)>;
  ServiceMacro(const char* n, bool block, Function f) : name(n), isBlock(block), expand(std::move(f)) {}
  PString Expand(PHTTPRequest& request, const PString& args, const PString& block) const {
    return expand ? expand(request, args, block) : PString();
  }
  PCaselessString name;
  bool isBlock;

 private:
  Function expand;
};

// "(name)(default)", "[name]", "{name}{default}" or a bare name.
void SplitVariableArgs(const PString& args, PString& name, PString& dflt) {
  // Cleared first, so a default left over from the caller does not survive when the arguments name
  // none.
  dflt.MakeEmpty();
  static const char* const opens = "([{";
  static const char* const closes = ")]}";
  PINDEX open = args.FindOneOf(opens);
  if (open != P_MAX_INDEX) {
    // Both strings list the brackets in the same order, so an opening one at index 1 is closed by
    // the character at index 1.
    char closeChar = closes[std::strchr(opens, args[open]) - opens];
    PINDEX close = args.Find(closeChar, open + 1);
    if (close != P_MAX_INDEX) {
      name = args.Mid(open + 1, close - open - 1).Trim();
      // The default must use the same kind of bracket: "(user)(guest)" gives user and guest, while
      // "(user)[guest]" gives user and no default.
      PINDEX open2 = args.Find(args[open], close + 1);
      if (open2 != P_MAX_INDEX) {
        PINDEX close2 = args.Find(closeChar, open2 + 1);
        if (close2 != P_MAX_INDEX)
          dflt = args.Mid(open2 + 1, close2 - open2 - 1);
      }
      return;
    }
  }
  // Also reached when a bracket is never closed; the name then includes that bracket.
  name = args.Trim();
}

// Without arguments this is the whole query string, otherwise one variable or its default. The
// result is raw; the Query entry in the table escapes it.
PString QueryValue(PHTTPRequest& request, const PString& args) {
  if (args.Trim().IsEmpty())
    return request.url.GetQuery();
  PString name, dflt;
  SplitVariableArgs(args, name, dflt);
  if (name.IsEmpty())
    return PString();
  const PStringToString& vars = request.url.GetQueryVars();
  auto it = vars.find(name);
  return it != vars.end() ? it->second : dflt;
}

PString ConfigValue(PHTTPRequest& request, const PString& args) {
  PString name, dflt;
  SplitVariableArgs(args, name, dflt);
  if (name.IsEmpty())
    return PString();
  const PStringToString& vars = request.url.GetQueryVars();
  auto it = vars.find("section");
  PString section = it != vars.end() ? it->second : PString();
  // The last backslash parts section from key: with no section in the query, "Options\Port" reads
  // key Port in section Options. If either part ends up empty, nothing is read.
  PINDEX slash = name.FindLast('\\');
  if (slash != P_MAX_INDEX) {
    section += name.Left(slash);
    name = name.Mid(slash + 1);
  }
  if (section.IsEmpty() || name.IsEmpty())
    return PString();
  PConfig cfg(section);
  return cfg.GetString(section, name, dflt);
}

// The number of words decides the test. One asks whether the variable is present, even if empty;
// two compare for equality; three carry an operator in the middle. Further words are ignored.
bool QueryCondition(PHTTPRequest& request, const PString& args) {
  PStringArray words = args.Tokenise(" \t\r\n", false);
  if (words.IsEmpty())
    return false;
  const PStringToString& vars = request.url.GetQueryVars();
  auto it = vars.find(words[0]);
  if (words.GetSize() == 1)
    return it != vars.end();
  // A missing variable compares as empty text, so "user != bob" holds when there is no user.
  // Comparisons go by text, not by number: "10" is less than "9".
  PString value = it != vars.end() ? it->second : PString();
  PString op = words.GetSize() >= 3 ? words[1] : PString("=");
  PString operand = words.GetSize() >= 3 ? words[2] : words[1];
  if (op == "!=")
    return value != operand;
  if (op == "<")
    return value < operand;
  if (op == ">")
    return value > operand;
  if (op == "<=")
    return value <= operand;
  if (op == ">=")
    return value >= operand;
  if (op == "*=")
    return value *= operand;
  // An operator that is not known also ends up here and compares for equality.
  return value == operand;
}

// A file that is missing or too large gives empty text, so the macro vanishes from the page.
// Macros in the file are expanded afterwards; a file that includes itself is stopped by the limit
// in ProcessMacros.
PString IncludeFile(const PString& args) {
  PString name = args.Trim();
  PString text;
  if (name.IsEmpty() || !ReadWholeFile(name, text))
    return PString();
  return text;
}

PString TimeIn(PTime::TimeFormat format) {
  return PTime().AsString(format);
}

// A plain report with one named value on each line. Dates are given in UTC, so reports from
// machines in different zones can be compared.
PString MonitorInfo(PHTTPRequest& request) {
  PHTTPServiceProcess* process = CurrentService();
  if (process == nullptr)
    return PString();
  const char* const fmt = "yyyyMMdd hhmmss z";
  PTime now;
  PString peer = request.origin.IsAny() ? PString("N/A") : request.origin.AsString();
  PString local = request.localAddr.IsAny() ? PString("127.0.0.1") : request.localAddr.AsString();
  PString port = request.localPort == 0 ? PString("80") : PString::Num(static_cast<unsigned>(request.localPort));
  PString report;
  report += "Program: " + process->GetProductName() + "\n";
  report += "Version: " + process->GetVersion(true) + "\n";
  report += "Manufacturer: " + process->GetManufacturer() + "\n";
  report += "OS: " + PProcess::GetOSClass() + " " + PProcess::GetOSName() + "\n";
  report += "OS Version: " + PProcess::GetOSVersion() + "\n";
  report += "Hardware: " + PProcess::GetOSHardware() + "\n";
  report += "Compilation date: " + process->GetCompilationDate().AsString(fmt, PTime::UTC) + "\n";
  report += "Start Date: " + process->GetStartTime().AsString(fmt, PTime::UTC) + "\n";
  report += "Current Date: " + now.AsString(fmt, PTime::UTC) + "\n";
  report += "Up time: " + (now - process->GetStartTime()).AsString() + "\n";
  report += "Peer Addr: " + peer + "\n";
  report += "Local Host: " + PIPSocket::GetHostName() + "\n";
  report += "Local Addr: " + local + "\n";
  report += "Local Port: " + port + "\n";
  return report;
}

using R = PHTTPRequest;
using S = const PString&;

const std::vector<ServiceMacro>& MacroTable() {
  // Built on first use. The language lets one thread build it while others wait, and afterwards it
  // is only read, so no lock is needed.
  static const std::vector<ServiceMacro> table = [] {
    std::vector<ServiceMacro> t;
    auto single = [&t](const char* name, ServiceMacro::Function f) { t.emplace_back(name, false, std::move(f)); };
    auto block = [&t](const char* name, ServiceMacro::Function f) { t.emplace_back(name, true, std::move(f)); };
    // Asks for the service at each expansion, not when the table is built, so the table does not
    // depend on when it was first used.
    auto process = [] { return CurrentService(); };

    single("Header", [process](R& request, S, S) {
      PHTTPServiceProcess* p = process();
      if (p == nullptr)
        return PString();
      PString text = p->GetPageGraphic();
      // NoURLOverride keeps a file named in the request's URL from replacing the header. A
      // header.html loaded here needs a valid signature; without the file the built graphic is
      // used unchecked.
      PServiceHTML::ProcessMacros(request, text, "header.html",
                                  PServiceHTML::LoadFromFile | PServiceHTML::NoURLOverride);
      return text;
    });
    single("Copyright", [process](R&, S, S) { return process() ? process()->GetCopyrightText() : PString(); });
    single("ProductName", [process](R&, S, S) { return process() ? process()->GetProductName() : PString(); });
    single("Manufacturer", [process](R&, S, S) { return process() ? process()->GetManufacturer() : PString(); });
    single("Version", [process](R&, S, S) { return process() ? process()->GetVersion(true) : PString(); });
    single("BuildDate", [process](R&, S args, S) {
      if (process() == nullptr)
        return PString();
      PString fmt = args.Trim();
      return process()->GetCompilationDate().AsString(fmt.IsEmpty() ? PString("d MMMM yyyy") : fmt);
    });
    single("OS", [](R&, S, S) { return PProcess::GetOSClass() & PProcess::GetOSName(); });
    single("Machine", [](R&, S, S) { return PProcess::GetOSVersion() + "-" + PProcess::GetOSHardware(); });
    single("LongDateTime", [](R&, S, S) { return TimeIn(PTime::LongDateTime); });
    single("LongDate", [](R&, S, S) { return TimeIn(PTime::LongDate); });
    single("LongTime", [](R&, S, S) { return TimeIn(PTime::LongTime); });
    single("MediumDateTime", [](R&, S, S) { return TimeIn(PTime::MediumDateTime); });
    single("MediumDate", [](R&, S, S) { return TimeIn(PTime::MediumDate); });
    single("ShortDateTime", [](R&, S, S) { return TimeIn(PTime::ShortDateTime); });
    single("ShortDate", [](R&, S, S) { return TimeIn(PTime::ShortDate); });
    single("ShortTime", [](R&, S, S) { return TimeIn(PTime::ShortTime); });
    single("Time", [](R&, S args, S) {
      PString fmt = args.Trim();
      return fmt.IsEmpty() ? PTime().AsString(PTime::RFC1123) : PTime().AsString(fmt);
    });
    single("StartTime", [process](R&, S, S) {
      return process() ? process()->GetStartTime().AsString(PTime::MediumDateTime) : PString();
    });
    single("UpTime", [process](R&, S, S) {
      return process() ? (PTime() - process()->GetStartTime()).AsString(0) : PString();
    });
    single("LocalHost", [](R& request, S, S) {
      PString name = request.localAddr.IsAny() ? PIPSocket::GetHostName() : PIPSocket::GetHostName(request.localAddr);
      return PServiceHTML::EscapeRequestText(name);
    });
    single("LocalIP", [](R& request, S, S) {
      return request.localAddr.IsAny() ? PString("127.0.0.1") : request.localAddr.AsString();
    });
    single("LocalPort", [](R& request, S, S) {
      return request.localPort == 0 ? PString("80") : PString::Num(static_cast<unsigned>(request.localPort));
    });
    single("PeerHost", [](R& request, S, S) {
      return request.origin.IsAny() ? PString("N/A")
                                    : PServiceHTML::EscapeRequestText(PIPSocket::GetHostName(request.origin));
    });
    single("PeerIP", [](R& request, S, S) {
      return request.origin.IsAny() ? PString("N/A") : request.origin.AsString();
    });
    single("MonitorInfo", [](R& request, S, S) { return MonitorInfo(request); });
    // Repeats the query as hidden fields, so a form on the page sends the same variables along
    // with its own.
    single("InputsFromQuery", [](R& request, S, S) {
      PString text;
      for (const auto& [name, value] : request.url.GetQueryVars())
        text += "<INPUT TYPE=hidden NAME=\"" + PServiceHTML::EscapeRequestText(name) + "\" VALUE=\"" +
                PServiceHTML::EscapeRequestText(value) + "\">\r\n";
      return text;
    });
    single("Query", [](R& request, S args, S) { return PServiceHTML::EscapeRequestText(QueryValue(request, args)); });
    single("Get", [](R& request, S args, S) { return PServiceHTML::EscapeRequestText(ConfigValue(request, args)); });
    single("URL", [](R& request, S, S) { return PServiceHTML::EscapeRequestText(request.url.AsString()); });
    single("Include", [](R&, S args, S) { return IncludeFile(args); });
    single("SignedInclude", [](R&, S args, S) {
      PString text = IncludeFile(args);
      // An unreadable or empty file is left out silently; only text that was read and does not
      // match its signature is replaced by the notice.
      if (!text.IsEmpty() && !PServiceHTML::CheckSignature(text))
        return PServiceHTML::InvalidSignaturePage(args.Trim());
      return text;
    });
    // The kept text goes back unexpanded; ProcessMacros scans it again, so macros inside a dropped
    // block are never run.
    block("IfQuery", [](R& request, S args, S text) { return QueryCondition(request, args) ? text : PString(); });
    block("IfInURL", [](R& request, S args, S text) {
      return request.url.AsString().Find(args) != P_MAX_INDEX ? text : PString();
    });
    block("IfNotInURL", [](R& request, S args, S text) {
      return request.url.AsString().Find(args) == P_MAX_INDEX ? text : PString();
    });

    std::sort(t.begin(), t.end(), [](const ServiceMacro& a, const ServiceMacro& b) {
      if (a.isBlock != b.isBlock)
        return !a.isBlock;
      return a.name < b.name;
    });
    return t;
  }();
  return table;
}

// The pointer leads into the static table and stays valid after the call. Single and block macros
// are looked up apart, so the two kinds may share a name.
const ServiceMacro* FindMacro(const PString& name, bool isBlock) {
  for (const ServiceMacro& m : MacroTable())
    if (m.isBlock == isBlock && m.name == name)
      return &m;
  return nullptr;
}

// Takes name and arguments out of a whole comment. In "<!--#macro Query user-->" the first blank
// is at 10 and the closing dashes at 21, so the body is the 10 characters from 11, and it splits
// into Query and user.
void SplitMacro(const PString& comment, PString& name, PString& args) {
  PINDEX blank = comment.FindOneOf(" \t\r\n");
  // Starts at 3 to pass over the dashes that open the comment.
  PINDEX end = comment.Find("--", 3);
  PString body;
  if (blank != P_MAX_INDEX && (end == P_MAX_INDEX || blank < end))
    body = comment.Mid(blank + 1, end == P_MAX_INDEX ? P_MAX_INDEX : end - blank - 1).Trim();
  PINDEX space = body.FindOneOf(" \t\r\n");
  if (space == P_MAX_INDEX) {
    name = body;
    args.MakeEmpty();
  } else {
    name = body.Left(space);
    args = body.Mid(space + 1).LeftTrim();
  }
}

// Applied to a file name taken from the URL: separators, colons and the two dot names are refused,
// so the name carries no directory part.
bool IsPlainFileName(const PString& name) {
  if (name.IsEmpty() || name.FindOneOf("/\\:") != P_MAX_INDEX)
    return false;
  return name != ".." && name != ".";
}

// The keyword is set by the service and macro names come from pages; a dot in one must match a dot
// and not just any character.
PString QuoteRegex(const PString& text) {
  PString quoted;
  for (char c : text.str()) {
    if (std::strchr("\\^$.|?*+()[]{}", c) != nullptr)
      quoted += '\\';
    quoted += c;
  }
  return quoted;
}

// The loaded-from marker we put at the head of a page file is ours, not the file's.
PString WithoutLoadedMarker(const PString& text) {
  // ProcessMacros adds the marker after the file was signed, so it has to come off before the
  // digest is taken. The 5 characters skipped are the end of the comment with its CR LF.
  if (text.Find("<!--#loadedfrom ") != 0)
    return text;
  PINDEX eol = text.Find("-->\r\n");
  return eol == P_MAX_INDEX ? text : text.Mid(eol + 5);
}

}  // namespace

// Works in three steps: load a file in place of the text if asked, check the signature if needed,
// then expand macros until none is left. False means that the signature failed and the text is now
// the notice page. True also covers an expansion that was cut off.
bool PServiceHTML::ProcessMacros(PHTTPRequest& request, PString& text, const PString& defaultFile,
                                 unsigned options) {
  PString fileName = defaultFile;
  if ((options & LoadFromFile) != 0) {
    if ((options & NoURLOverride) == 0) {
      // The parameters of the URL may choose another page file, unless the caller forbids it.
      PString params = request.url.GetParameters();
      if (!params.IsEmpty() && IsPlainFileName(params))
        fileName = params;
    }
    if (!fileName.IsEmpty()) {
      // Records which file the text came from. PConfigPage::Post runs a reply through here twice
      // with the same file; on the second run the marker is found at the head, so the expanded
      // page is neither read from disk again nor checked against a signature it no longer matches.
      PString marker = "<!--#loadedfrom " + fileName + "-->\r\n";
      PString content;
      if (text.Find(marker) != 0 && ReadWholeFile(fileName, content)) {
        text = marker + content;
        // A page from disk must be signed unless the caller waives it. If no file was loaded, the
        // caller's own options stand.
        if ((options & NoSignatureForFile) == 0)
          options |= NeedSignature;
      }
    }
  }

  // Must come before the expansion, which changes the text the signature was made for.
  if ((options & NeedSignature) != 0 && !CheckSignature(WithoutLoadedMarker(text))) {
    text = InvalidSignaturePage(fileName.IsEmpty() ? request.url.AsString(PURL::PathOnly) : fileName);
    return false;
  }

  PHTTPServiceProcess* process = CurrentService();
  PString keyword = QuoteRegex(process != nullptr ? process->GetMacroKeyword() : PString("macro"));
  const int flags = PRegularExpression::Extended | PRegularExpression::IgnoreCase;
  // Here "start" follows the keyword directly, while a single macro needs a blank there, so the
  // two expressions do not match the same comment.
  PRegularExpression blockStart("<?!--#(brackwater|" + keyword + ")start[ \t\r\n]+(-?[^-])+-->?", flags);
  PRegularExpression singleMacro("<?!--#(brackwater|" + keyword + ")[ \t\r\n]+(-?[^-])+-->?", flags);

  unsigned expansions = 0;
  // Bounds both the number of expansions and the size of the text, counted over the two loops and
  // all passes together. Without it a macro whose result contains itself would never end.
  auto cutOff = [&] {
    if (++expansions <= MaxExpansions && text.GetLength() <= MaxExpandedSize)
      return false;
    PTRACE(1, "ServiceHTML\tMacro expansion of " << request.url << " cut off after " << MaxExpansions
                                                 << " expansions");
    return true;
  };

  bool substituted;
  // Repeated because a single macro may bring in new blocks: an included file can hold an IfQuery,
  // which the block loop has already passed by.
  do {
    substituted = false;
    PINDEX pos = 0, len = 0;
    // After a replacement the search goes on from the same place, so inserted text is scanned too.
    while (text.FindRegEx(blockStart, pos, len, pos)) {
      if (cutOff())
        return true;
      PString name, args;
      SplitMacro(text.Mid(pos, len), name, args);
      if (const ServiceMacro* macro = FindMacro(name, true)) {
        // The first end comment of that name closes the block, so blocks of the same name cannot
        // be nested; blocks of different names can.
        PRegularExpression blockEnd("<?!--#(brackwater|" + keyword + ")end[ \t\r\n]+" + QuoteRegex(name) +
                                        "(-?[^-])*-->?",
                                    flags);
        PINDEX endPos, endLen;
        if (text.FindRegEx(blockEnd, endPos, endLen, pos + len)) {
          // With a start comment of 30 characters at 100 and an end comment of 28 at 150, the
          // block is the 20 characters from 130, and the result replaces 78 characters from 100.
          PString result = macro->Expand(request, args, text.Mid(pos + len, endPos - pos - len));
          text.Splice(result, pos, endPos + endLen - pos);
          substituted = true;
          continue;
        }
      }
      // For an unknown name or a missing end only the start comment is removed; the text after it
      // stays in the page.
      text.Delete(pos, len);
    }

    pos = 0;
    while (text.FindRegEx(singleMacro, pos, len, pos)) {
      if (cutOff())
        return true;
      PString name, args;
      SplitMacro(text.Mid(pos, len), name, args);
      PString result;
      // The service is asked first and gets name and arguments joined by a blank.
      if (process != nullptr && process->OnUnknownMacro(request, name & args, result)) {
        substituted = true;
      } else if (const ServiceMacro* macro = FindMacro(name, false)) {
        result = macro->Expand(request, args, PString());
        substituted = true;
      }
      // A macro nobody answered has an empty result and so disappears from the page. That also
      // removes a signature comment, which has the form of a single macro.
      text.Splice(result, pos, len);
    }
  } while (substituted);
  return true;
}

// ---------------------------------------------------------------------------

PServiceHTTPString::PServiceHTTPString(const PURL& url, const PString& str) : PHTTPString(url, str) {}

PServiceHTTPString::PServiceHTTPString(const PURL& url, const PString& str, const PString& type)
    : PHTTPString(url, str, type) {}

PServiceHTTPString::PServiceHTTPString(const PURL& url, const PString& str, const PHTTPAuthority& auth)
    : PHTTPString(url, str, auth) {}

PServiceHTTPString::PServiceHTTPString(const PURL& url, const PString& str, const PString& type,
                                       const PHTTPAuthority& auth)
    : PHTTPString(url, str, type, auth) {}

// No default file is given, so a file replaces the string only when the URL's parameters name one.
// The result of ProcessMacros can be ignored, as a refused page has already been replaced by the
// notice.
PString PServiceHTTPString::LoadText(PHTTPRequest& request) {
  PString text = PHTTPString::LoadText(request);
  PServiceHTML::SpliceStandardHeaders(text);
  PServiceHTML::ProcessMacros(request, text, PString(), PServiceHTML::LoadFromFile);
  return text;
}

bool PServiceHTTPString::GetExpirationDate(PTime& when) {
  when = PServiceExpiryTime();
  return true;
}

// The one name serves both as the URL and as the path on disk.
PServiceHTTPFile::PServiceHTTPFile(const PString& filename, bool needSig)
    : PHTTPFile(PURL(filename), PFilePath(filename)), needSignature(needSig) {}

PServiceHTTPFile::PServiceHTTPFile(const PString& filename, const PFilePath& file, bool needSig)
    : PHTTPFile(PURL(filename), file), needSignature(needSig) {}

PServiceHTTPFile::PServiceHTTPFile(const PString& filename, const PHTTPAuthority& auth, bool needSig)
    : PHTTPFile(PURL(filename), PFilePath(filename), auth), needSignature(needSig) {}

PServiceHTTPFile::PServiceHTTPFile(const PString& filename, const PFilePath& file, const PHTTPAuthority& auth,
                                   bool needSig)
    : PHTTPFile(PURL(filename), file, auth), needSignature(needSig) {}

// The text has been loaded already, so no option to load a file is passed. The path is given only
// for the notice page, to name the file in it.
void PServiceHTTPFile::OnLoadedText(PHTTPRequest& request, PString& text) {
  PServiceHTML::SpliceStandardHeaders(text);
  PServiceHTML::ProcessMacros(request, text, baseURL.AsString(PURL::PathOnly),
                              needSignature ? PServiceHTML::NeedSignature : PServiceHTML::NoOptions);
}

bool PServiceHTTPFile::GetExpirationDate(PTime& when) {
  when = PServiceExpiryTime();
  return true;
}

// ---------------------------------------------------------------------------

#ifdef HTTPSVC_HAVE_FORMS

PConfigPage::PConfigPage(PHTTPServiceProcess& app, const PString& url, const PString& section,
                         const PHTTPAuthority& auth)
    : PHTTPConfig(PURL(url), section, auth), process(app) {}

PConfigPage::PConfigPage(PHTTPServiceProcess& app, const PString& url, const PString& section,
                         const PHTTPAuthority* auth)
    : PHTTPConfig(PURL(url), section, auth), process(app) {}

void PConfigPage::OnLoadedText(PHTTPRequest& request, PString& text) {
  PString fileName = baseURL.AsString(PURL::PathOnly);
  // The URL's path becomes a relative file name: "/setup.html" is looked for as "setup.html".
  while (fileName.Find('/') == 0)
    fileName = fileName.Mid(1);
  // On a failed signature the text is the notice page, which must not be treated as a form.
  if (!PServiceHTML::ProcessMacros(request, text, fileName, PServiceHTML::LoadFromFile))
    return;
  PHTTPConfig::OnLoadedText(request, text);
  // Expands the macros that the form processing put in or left behind. No options are passed,
  // because the changed text would no longer match a signature.
  PServiceHTML::ProcessMacros(request, text, PString(), PServiceHTML::NoOptions);
}

bool PConfigPage::OnPOST(PHTTPServer& server, const PURL& url, const PMIMEInfo& info, const PStringToString& data,
                         const PHTTPConnectionInfo& connectInfo) {
  // Comes before the response is started, so that it can announce the close. The connection has to
  // end because ServeConnection re-initialises only after its last request.
  server.CloseAfterResponse();
  std::unique_ptr<PHTTPRequest> request(CreateRequest(url, info, connectInfo.GetMultipartFormInfo(), server));
  request->entityBody = connectInfo.GetEntityBody();
  // When this fails the refusal has already been written, so nothing more is sent.
  if (CheckAuthority(server, *request, connectInfo)) {
    server.SetDefaultMIMEInfo(request->outMIME, connectInfo);
    PHTML reply;
    Post(*request, data, reply);
    // The handler may leave the body open; writing the element once more closes it before the page
    // is measured and sent.
    if (reply.IsOpen(PHTML::InBody))
      reply << PHTML::Body();
    PString page = reply;
    if (request->code == PHTTP::RequestOK) {
      request->outMIME.SetAt(PHTTP::ContentTypeTag, "text/html");
      server.StartResponse(PHTTP::RequestOK, request->outMIME, page.GetLength());
      server.WriteString(page);
    } else {
      // A configuration that could not be stored says why, with its status.
      server.OnError(request->code, page.Find("<BODY") != P_MAX_INDEX ? page : PString(), connectInfo);
    }
  }
  // Ends the connection, so a pending re-initialisation follows the reply.
  return false;
}

bool PConfigPage::CheckPending(const PConfig& pending, PString& problems) {
  return process.CheckConfiguration(pending, problems);
}

void PConfigPage::WriteReplyHead(PHTML& reply, const char* title) {
  PServiceHTML page(title);
  reply = page;
}

bool PConfigPage::Post(PHTTPRequest& request, const PStringToString& data, PHTML& replyMessage) {
  // Held throughout, so the reply is filled in from this post's values.
  PWaitAndSignal lock(mutex);
  if (PSystemLog::CanLog(PSystemLog::Debug3)) {
    PString posted;
    for (const auto& [name, value] : GetLoggableData(data))
      posted += name + "=" + value + "\n";
    PSYSTEMLOG(Debug3, "Post to " << request.url << '\n' << posted);
  }
  bool ok = PHTTPConfig::Post(request, data, replyMessage);
  // Goes by the status and not by the returned flag. The restart is only recorded here; it runs
  // after the reply has been sent and the connection has ended.
  if (request.code == PHTTP::RequestOK)
    process.RequestRestart();

  PString reply = replyMessage;
  PString fileName = baseURL.AsString(PURL::PathOnly);
  while (fileName.Find('/') == 0)
    fileName = fileName.Mid(1);
  if (replyFilled) {
    // The form's own page showing the posted values: only macros are left.
    PServiceHTML::ProcessMacros(request, reply, PString(), PServiceHTML::NoOptions);
  } else {
    // The reply comes from a page file where there is one: this call loads, checks and expands it,
    // and OnLoadedText then fills in the form without loading it again.
    PServiceHTML::ProcessMacros(request, reply, fileName, PServiceHTML::LoadFromFile);
    OnLoadedText(request, reply);
  }
  // A new text clears the open elements; keep them, so the resource still
  // closes the body and the document after the reply.
  bool open[PHTML::NumElementFlags];
  for (int flag = 0; flag < PHTML::NumElementFlags; ++flag)
    open[flag] = replyMessage.IsOpen(PHTML::ElementFlag(flag));
  replyMessage = reply;
  for (int flag = 0; flag < PHTML::NumElementFlags; ++flag)
    replyMessage.Set(PHTML::ElementFlag(flag), open[flag]);
  return ok;
}

bool PConfigPage::GetExpirationDate(PTime& when) {
  when = PServiceExpiryTime();
  return true;
}

#endif
