/*
 * Applies one set of parameters to the call endpoint and the HTTPS administration server, and
 * reports on both. Initialise is the centre: it reads and validates the values, applies them step
 * by step, and publishes them for GetParameters near the end. Status flows the other way:
 * GetListenerStates gathers the state of both listeners, and the health page, status text,
 * metrics, systemd line and configuration check build on it. OnStart creates the endpoint and
 * OnStop deletes it, so the code that uses it tests for null. Small mutexes guard the file names,
 * the HTTP state and the published parameters, while initMutex keeps two runs of Initialise apart.
 */
#include "vocarta/main.h"

#include <algorithm>
#include <cstring>
#include <iostream>

#include <kalcore/pjson.h>
#include <kalcore/pmetrics.h>
#include <telvane/mediaengine.h>

#include "kalclass/httpform.h"
#include "kalclass/ptts.h"
#include "vocarta/callrecord.h"
#include "vocarta/endpoint.h"
#include "vocarta/notify.h"

namespace {

const PINDEX ListenerStackSize = 16384;
const char* const StartedMessage = "Started";

// The installation's own documents: share/vocarta beside the program's
// bin directory, in the build tree as installed.
PFilePath DataDirectory() {
  // Relies on the directory ending in a slash: a program in /usr/bin/ gives
  // /usr/bin/../share/vocarta/.
  return PFilePath(PProcess::Current().GetFile().GetDirectory() + "../share/vocarta/");
}

// A page made anew for every request, never cached.
class DynamicPage : public PHTTPString {
  PCLASSINFO(DynamicPage, PHTTPString)

 public:
  using Maker = std::function<PString(PHTTPRequest&)>;
  DynamicPage(const PURL& url, const PString& type, Maker maker) : PHTTPString(url, PString(), type), make(std::move(maker)) {}
  DynamicPage(const PURL& url, const PString& type, const PHTTPAuthority& auth, Maker maker)
      : PHTTPString(url, PString(), type, auth), make(std::move(maker)) {}

  // The base class is given an empty text because the body comes from the maker at each load. The
  // maker gets the request itself and may change it, as the health page does to set its status
  // code.
  PString LoadText(PHTTPRequest& request) override { return make(request); }
  bool GetExpirationDate(PTime& when) override {
    when = PServiceExpiryTime();
    return true;
  }

 private:
  Maker make;
};

}  // namespace

const Vocarta::Info& Vocarta::GetProductInfo() {
  // Built on the first call, and only once even if several threads get here together; the
  // reference returned stays valid afterwards.
  static const Info info = [] {
    Info i{};
    i.productName = "Telvane IVR";
    i.manufacturersName = "Brackwater";
    i.majorVersion = 1;
    i.minorVersion = 0;
    i.buildStatus = ReleaseCode;
    i.buildNumber = 4;
    // "hh:mm:ss" directly followed by "Mmm dd yyyy".
    i.compilationDate = __TIME__ __DATE__;
    PBYTEArray key = PInstallSettings::GetKey(PInstallSettings::SignatureKey);
    // The target array has a fixed size, so the copy is made only when the key has exactly that
    // many bytes.
    if (key.GetSize() == i.signatureKey.size())
      std::copy(key.begin(), key.end(), i.signatureKey.begin());
    i.productHTML = "Telvane IVR";
    i.gifFilename = "vocarta.gif";
    i.gifWidth = 380;
    i.gifHeight = 101;
    return i;
  }();
  return info;
}

unsigned Vocarta::TraceLevelFor(int logLevel) {
  // Log levels below 2 give no tracing, and from there the trace level runs two behind: 2 gives 0,
  // 5 gives 3. The test also keeps a negative difference from becoming a huge unsigned number.
  return logLevel < 2 ? 0 : static_cast<unsigned>(logLevel - 2);
}

Vocarta::Vocarta() : PSecureHTTPServiceProcess(GetProductInfo()) {
  httpState.name = "HTTP";
}

Vocarta::~Vocarta() {
  // The pages and threads use this object: they end before it does.
  StopListening();
}

bool Vocarta::OnStart() {
  // Initialise skips a null endpoint, so the endpoint has to exist before that runs or the H.323
  // settings would not be applied. The test keeps an existing endpoint if OnStart is called again.
  if (endpoint == nullptr)
    endpoint = new MyH323EndPoint(*this);

  // Relative parameter files (root.vxml, call_log.csv, server.pem, page
  // files) are taken from the home directory.
  PString home = GetHomeDirectory();
  if (!PDirectory::Change(home)) {
    PSYSTEMLOG(Fatal, "Vocarta\tCannot change to the home directory \"" << home << "\": " << std::strerror(errno));
    return false;
  }

  RegisterMetrics();
  if (!PSecureHTTPServiceProcess::OnStart())
    return false;
  // Sent only after the base class has started successfully, so systemd is not told the service is
  // ready while the start can still fail.
  Notify::Ready(StatusLine());
  return true;
}

void Vocarta::OnStop() {
  // One stop only: the sync point has one Main to answer it.
  if (stopping.exchange(true))
    return;
  Notify::Stopping();
  PSecureHTTPServiceProcess::OnStop();
  shutdownSync.Signal();
  // Ends the call listener and every call; their log lines are written.
  delete endpoint;
  // Null tells the status functions that the endpoint is gone: they then show the H.323 listener
  // as down and no active calls.
  endpoint = nullptr;
}

void Vocarta::OnContinue() {
  Notify::Reloading();
  // A configuration that cannot be used leaves the service as it runs.
  Initialise("Restarted");
  // Sent whether or not Initialise succeeded, so that each Reloading is followed by its end; the
  // status line tells what is running now.
  Notify::Reloaded(StatusLine());
}

void Vocarta::OnControl() {}

void Vocarta::OnConfigChanged() {}

bool Vocarta::ReadParameters(const PConfig::Layout& layout, Parameters::Values& values,
                             std::vector<Parameters::Issue>& issues) const {
  // These defaults are known only at run time, so they are worked out at each read. Start, reload,
  // the command-line check and a proposed form all come through here and are judged by the same
  // rules.
  Parameters::Defaults defaults;
  defaults["Log Level"] = PString::Num(static_cast<int>(GetLogLevel()));
  defaults["Admin Password"] = PInstallSettings::GetString(PInstallSettings::AdminPassword);
  // Without an endpoint there is no name to offer, and the entry is left out of the defaults.
  if (endpoint != nullptr)
    defaults["Local User Name"] = endpoint->GetLocalUserName();
  defaults["Voice"] = PTextToSpeech_Festival::DefaultVoice();
  defaults["Maximum Calls"] = PString::Num(MyH323EndPoint::DefaultMaximumCalls());
  return Parameters::Values::Read(layout, defaults, values, issues);
}

// An unusable configuration returns before anything is applied. On a restart, an HTTP listener
// that cannot be opened gives false as well, but by then the other settings have been applied and
// they stay.
bool Vocarta::Initialise(const char* initMsg) {
  PWaitAndSignal lock(initMutex);
  // The message doubles as the switch between start and restart: the same failure is logged as
  // Fatal at the start and as Error later, when a running service carries on.
  const bool starting = std::strcmp(initMsg, StartedMessage) == 0;

  PConfig cfg(Parameters::Section);
  // Filled in aside and shared only near the end, so other threads do not see a half-read set.
  auto values = std::make_shared<Parameters::Values>();
  std::vector<Parameters::Issue> issues;
  bool usable = ReadParameters(cfg.GetLayout(), *values, issues);
  for (const Parameters::Issue& issue : issues) {
    if (issue.severity == Parameters::Issue::Error)
      PSYSTEMLOG(Error, "Vocarta\tConfiguration error: " << issue);
    else
      PSYSTEMLOG(Warning, "Vocarta\tConfiguration warning: " << issue);
  }
  if (!usable) {
    if (starting)
      PSYSTEMLOG(Fatal, "Vocarta\tNot started: the configuration " << cfg.GetFilePath() << " has errors");
    else
      PSYSTEMLOG(Error, "Vocarta\tNot re-initialised: the configuration " << cfg.GetFilePath()
                                                                          << " has errors; the settings in force are kept");
    return false;
  }

  long logLevel = values->GetInteger("Log Level");
  SetLogLevel(static_cast<PSystemLog::Level>(logLevel));
  // A trace level given on the command line is the operator's and stays.
  if (!IsTraceLevelFixed())
    PTrace::SetLevel(TraceLevelFor(static_cast<int>(logLevel)));

  PString adminUserName = values->GetString("Admin User Name");
  PString adminPassword = values->GetString("Admin Password");
  defaultPassword = adminPassword == PInstallSettings::GetString(PInstallSettings::AdminPassword);

  PHTTPSimpleAuth authority(GetName(), adminUserName, adminPassword);
  // Built here but registered only after the certificate has loaded; until then the unique_ptr
  // owns the form and frees it on an early return.
  std::unique_ptr<PConfigPage> page = CreateParametersPage(authority, *values);

  PFilePath certificateFile = values->GetString("Certificate");
  if (!InstallCertificate(certificateFile, starting))
    return false;

  {
    // The getters take the same mutexes, so a thread asking for a file name cannot read it while
    // it is being replaced.
    PWaitAndSignal vxmlLock(vxmlFileMutex);
    vxmlFile = ResolveDocument(values->GetString("Voice Document File"));
  }
  {
    PWaitAndSignal callLogLock(callLogMutex);
    callLogFile = values->GetString("Call Log File");
    callDetailFile = values->GetString("Call Detail File");
  }
  allowG7231 = values->GetBoolean("Allow G.723.1");
  // Calls take the voice from the parameters; one not installed gives way
  // to the default, said here once rather than at every call.
  const PString voice = values->GetString("Voice");
  if (!voice.IsEmpty() && PTextToSpeech_Festival::GetInstalledVoices().GetStringsIndex(voice) == P_MAX_INDEX)
    PSYSTEMLOG(Warning, "Vocarta\tVoice \"" << voice << "\" is not installed (installed: "
                                               << PTextToSpeech_Festival::GetInstalledVoices().ToString(", ")
                                               << "); the default voice speaks");

  // Its result is not checked: the web side must come up for repairs.
  if (endpoint != nullptr)
    endpoint->Initialise(*values);

  // Registered ahead of the listener step, so at the start the pages are in place before the first
  // connection can arrive.
  RegisterPages(std::move(page), authority);

  PSYSTEMLOG(Debug, "Vocarta\tParameters: Log Level " << logLevel << ", Admin User Name " << adminUserName
                                                      << ", HTTP Port " << values->GetString("HTTP Port")
                                                      << ", Certificate " << certificateFile
                                                      << ", Voice Document File " << GetVXMLFile()
                                                      << ", Call Log File " << GetCallLogFile() << ", Allow G.723.1 "
                                                      << (allowG7231 ? "on" : "off") << ", H.323 Bind IP "
                                                      << values->GetString("H.323 Bind IP"));

  // Also set ahead of the listener, so a newly opened one has its limits from the beginning.
  SetConnectionLimits(static_cast<unsigned>(values->GetInteger("Maximum HTTP Connections")),
                      static_cast<unsigned>(values->GetInteger("Maximum HTTP Connections Per Address")));
  bool listening =
      OpenHTTPListener(values->GetString("HTTP Bind IP"), static_cast<WORD>(values->GetInteger("HTTP Port")), starting);
  {
    PWaitAndSignal stateLock(stateMutex);
    // Replaces the pointer and leaves the earlier set untouched for whoever still holds it. This
    // happens even when the HTTP listener failed, because the other settings are already applied.
    parameters = values;
  }
  if (!listening && starting)
    return false;

  std::vector<ListenerState> states = GetListenerStates();
  if (states[0].up)
    PSYSTEMLOG(Info, "Vocarta\tAnswering H.323 calls on " << states[0].Where());
  if (states[1].up)
    PSYSTEMLOG(Info, "Vocarta\tAdministration at https://" << PIPSocket::GetHostName() << ':' << states[1].port
                                                           << "/welcome.html");
  // Gathers one part per closed listener, such as "; H.323 listener on *:1720 is down: Address
  // already in use". If it stays empty, the closing log line is an Info, otherwise a Warning with
  // these parts attached.
  PString down;
  for (const ListenerState& state : states)
    if (!state.up)
      down += "; " + state.Describe();
  if (down.IsEmpty())
    PSYSTEMLOG(Info, "Service " << GetName() << ' ' << initMsg);
  else
    PSYSTEMLOG(Warning, "Service " << GetName() << ' ' << initMsg << down);
  Notify::Status(StatusLine());
  // Only the HTTP listener decides the result; a closed H.323 listener is logged above but does
  // not make it false.
  return listening;
}

// Applies nothing: the values go into a local set that is dropped after the issues are printed.
// The result is 0 for a usable configuration and 1 otherwise, and follows what ReadParameters
// returned, not the counts printed.
int Vocarta::OnCheckConfig() {
  PConfig cfg(Parameters::Section);
  PConfig::Layout layout = cfg.GetLayout();
  Parameters::Values values;
  std::vector<Parameters::Issue> issues;
  bool usable = ReadParameters(layout, values, issues);
  size_t errors = 0;
  for (const Parameters::Issue& issue : issues) {
    bool error = issue.severity == Parameters::Issue::Error;
    errors += error ? 1 : 0;
    std::cout << (error ? "error: " : "warning: ") << issue << '\n';
  }
  if (!PFile::Exists(layout.file))
    std::cout << layout.file << ": does not exist; every setting takes its default\n";
  // Whatever is not an Error counts as a warning: five issues with two errors print "2 errors, 3
  // warnings".
  size_t warnings = issues.size() - errors;
  std::cout << layout.file << ": " << (usable ? "usable" : "not usable") << ", " << errors
            << (errors == 1 ? " error, " : " errors, ") << warnings << (warnings == 1 ? " warning" : " warnings")
            << std::endl;
  return usable ? 0 : 1;
}

// Adds its findings to problems, one per line, without clearing what is there. Values that did not
// pass end the check before a port is tried, since the addresses and ports would come from those
// same values.
bool Vocarta::CheckConfiguration(const PConfig& proposed, PString& problems) {
  Parameters::Values values;
  std::vector<Parameters::Issue> issues;
  bool ok = ReadParameters(proposed.GetLayout(), values, issues);
  for (const Parameters::Issue& issue : issues)
    if (issue.severity == Parameters::Issue::Error)
      problems += issue.text + "\n";
  if (!ok)
    return false;

  // A listener moved to a port someone holds would be lost.
  std::vector<ListenerState> states = GetListenerStates();
  // The member now refers into states, so that vector must outlive moves and must not grow
  // meanwhile. The entries pair up by position: H.323 is first in states, HTTP second.
  struct Move {
    const ListenerState& now;
    PString address;
    WORD port;
  } moves[] = {
      {states[0], values.GetString("H.323 Bind IP"), static_cast<WORD>(values.GetInteger("H.323 Port"))},
      {states[1], values.GetString("HTTP Bind IP"), static_cast<WORD>(values.GetInteger("HTTP Port"))},
  };
  for (const Move& m : moves) {
    // Only a move is refused: a listener left where it is configured, even
    // one that is down there, keeps the rest of the form usable.
    bool same = m.now.port == m.port && m.now.address == m.address;
    PString reason;
    if (!same && !Listeners::CanListen(m.address, m.port, reason)) {
      // A copy that exists only so that Where can format the new place: a move from *:443 to
      // *:8443 is reported with "*:8443".
      ListenerState wanted = m.now;
      wanted.address = m.address;
      wanted.port = m.port;
      problems += "The " + m.now.name + " listener cannot be opened on " + wanted.Where() + ": " + reason + "\n";
      // The loop goes on after a failure, so one answer names both listeners if neither can move.
      ok = false;
    }
  }
  return ok;
}

void Vocarta::OnReopenFiles() {
  // The call log and detail files are opened for each record anyway.
}

// Empty when both listeners are open, otherwise one warning line for each that is not.
PString Vocarta::GetStartReport() {
  PString report;
  for (const ListenerState& state : GetListenerStates())
    if (!state.up)
      report += "Warning: " + state.Describe() + "\n";
  return report;
}

// ---------------------------------------------------------------------------
// The web steps of Initialise.

std::unique_ptr<PConfigPage> Vocarta::CreateParametersPage(const PHTTPAuthority& authority,
                                                           const Parameters::Values& values) {
  auto page = std::make_unique<PConfigPage>(*this, Parameters::Section, Parameters::Section, authority);
  values.AddFields(*page);
  return page;
}

// The starting flag changes only how a failure is logged. In both cases false makes Initialise
// return before it touches the file names, the endpoint or the registered pages.
bool Vocarta::InstallCertificate(const PFilePath& certificateFile, bool starting) {
  if (SetServerCertificate(certificateFile, true))
    return true;
  if (starting)
    PSYSTEMLOG(Fatal, "Vocarta\tCould not load certificate \"" << certificateFile << '"');
  else
    PSYSTEMLOG(Error, "Vocarta\tCould not load certificate \"" << certificateFile
                                                             << "\"; not re-initialised, the settings in force are kept");
  return false;
}

void Vocarta::RegisterPages(std::unique_ptr<PConfigPage> page, const PHTTPAuthority& authority) {
  RegisterAdminPages(authority);
  DescribeParameters(*page);
  PServiceHTML html("System Parameters", nullptr, "help.gif");
  page->BuildLayout(html, PHTTPForm::CompletePage);
  // release hands the form over to the page space. Overwrite replaces the page of an earlier
  // Initialise, so after a restart the pages carry the new authority and with it a changed user
  // name or password.
  httpSpace.AddResource(page.release(), PHTTPSpace::Overwrite);

  // The first run's welcome page (or one an earlier run found) stays.
  if (httpSpace.FindResource(PURL("welcome.html")) == nullptr)
    httpSpace.AddResource(new PServiceHTTPString("welcome.html", BuildWelcomePage()), PHTTPSpace::ErrorOnExist);

  // The vocartastatus macro in this text is answered by OnUnknownMacro, which puts CallStatusText
  // in its place.
  httpSpace.AddResource(new PServiceHTTPString("monitor.txt",
                                               "<!--#brackwater monitorinfo--><!--#brackwater vocartastatus-->",
                                               "text/plain", authority),
                        PHTTPSpace::Overwrite);
  httpSpace.AddResource(new DynamicPage("metrics", "text/plain; version=0.0.4; charset=utf-8", authority,
                                        [](PHTTPRequest&) { return PString(PMetrics::Registry::Default().Exposition()); }),
                        PHTTPSpace::Overwrite);
  // For load balancers and probes: no login, and nothing secret in it.
  httpSpace.AddResource(new DynamicPage("health", "application/json",
                                        [this](PHTTPRequest& request) {
                                          // HealthText sets this to 200 or 503, and the value is
                                          // then copied into the request, so a probe can judge by
                                          // the status code without reading the JSON.
                                          int status = PHTTP::RequestOK;
                                          PString text = HealthText(status);
                                          request.code = static_cast<PHTTP::StatusCode>(status);
                                          return text;
                                        }),
                        PHTTPSpace::Overwrite);
}

bool Vocarta::OpenHTTPListener(const PString& bindIP, WORD port, bool starting) {
  // "*" is every interface, as for the H.323 listener; the table has checked the address.
  PIPSocket::Address bind = PIPSocket::Address::GetAny();
  if (bindIP != "*")
    PIPSocket::Address::FromString(bindIP, bind);
  bool ok = ListenForHTTP(bind, port, PSocket::AddressIsExclusive, ListenerStackSize);
  // Read after the attempt: when the new address failed, this is the port of an earlier listener
  // that is still open, or 0 when there is none.
  WORD open = GetListenerPort();
  bool wasDown;
  ListenerState state;
  {
    PWaitAndSignal lock(stateMutex);
    // Has to be read before the state is overwritten. A state that has not failed yet has no
    // reason text, so a first successful start is not logged as a recovery; an earlier failure
    // with its text is.
    wasDown = !httpState.up && !httpState.reason.IsEmpty();
    httpState.address = bindIP;
    httpState.port = port;
    httpState.up = ok;
    httpState.openPort = ok ? 0 : open;
    if (ok) {
      httpState.reason.MakeEmpty();
    } else {
      // The error of the listen attempt comes first, and the socket's own text is used only when
      // that is empty. The shared_ptr keeps the socket alive while it is asked.
      std::shared_ptr<PTCPSocket> failed = GetListener();
      httpState.reason = GetLastListenError();
      if (httpState.reason.IsEmpty() && failed)
        httpState.reason = failed->GetErrorText();
      httpState.reason = Listeners::Explain(port, httpState.reason);
    }
    // Copied under the lock, so the logging below can use it after the lock is released.
    state = httpState;
  }
  if (ok) {
    PSYSTEMLOG(Info, "Opened master socket for HTTP: " << open);
    if (wasDown)
      PSYSTEMLOG(Info, "Vocarta\tHTTP listener on " << state.Where() << " is open now");
    return true;
  }
  if (starting)
    PSYSTEMLOG(Fatal, "Cannot run without HTTP port: " << state.reason);
  else
    PSYSTEMLOG(Error, "Vocarta\tCould not open HTTP listener on "
                          << state.Where() << ": " << state.reason
                          << (open != 0 ? "; still listening on port " + PString::Num(unsigned(open))
                                        : PString("; the administration pages cannot be reached")));
  return false;
}

PString Vocarta::ResolveDocument(const PString& name) const {
  // URLs and absolute names stand as they are.
  if (name.IsEmpty() || name[0] == '/' || name.Find("://") != P_MAX_INDEX || name.Find("file:") == 0)
    return name;
  // A relative name is looked up in the current directory, which OnStart made the home directory,
  // before the shipped documents. An operator's own root.vxml there therefore wins over the one in
  // share/vocarta; a name found in neither place is returned unchanged.
  if (PFile::Exists(PFilePath(name)))
    return name;
  PFilePath shipped(DataDirectory() + name);
  return PFile::Exists(shipped) ? PString(shipped) : name;
}

// Gives two entries in a fixed order, H.323 then HTTP. Callers index them as [0] and [1], so
// without an endpoint a closed H.323 entry is put in to keep the positions.
std::vector<ListenerState> Vocarta::GetListenerStates() const {
  std::vector<ListenerState> states;
  if (endpoint != nullptr) {
    states.push_back(endpoint->GetListenerState());
  } else {
    ListenerState none;
    none.name = "H.323";
    states.push_back(none);
  }
  // Taken only after the endpoint has been asked, so this object's mutex is not held during that
  // call.
  PWaitAndSignal lock(stateMutex);
  states.push_back(httpState);
  return states;
}

std::vector<CallRecord> Vocarta::GetActiveCalls() const {
  return endpoint != nullptr ? endpoint->GetCalls().Snapshot() : std::vector<CallRecord>();
}

PString Vocarta::HealthText(int& status) const {
  std::vector<ListenerState> states = GetListenerStates();
  // Both listeners must be open where they are configured; one still open on an old port counts as
  // down. The gatekeeper registration is reported further on but does not affect the status.
  bool allUp = std::all_of(states.begin(), states.end(), [](const ListenerState& s) { return s.up; });
  status = allUp ? PHTTP::RequestOK : PHTTP::ServiceUnavailable;
  PJSONObject json;
  json.Add("status", allUp ? "ok" : "down");
  for (const ListenerState& s : states) {
    PJSONObject listener;
    listener.AddBool("up", s.up).Add("address", s.address).Add("port", unsigned(s.port));
    if (!s.up)
      listener.Add("reason", s.reason);
    json.AddRaw(s.name == "H.323" ? "h323" : "http", listener.AsString());
  }
  // The local shared_ptr holds the client for the whole block, even if a reconfiguration replaces
  // it meanwhile. With no endpoint or no client, the JSON has no "gatekeeper" member.
  if (std::shared_ptr<H323GatekeeperClient> gatekeeper = endpoint != nullptr ? endpoint->GetGatekeeper() : nullptr) {
    const H323GatekeeperClient::Status registration = gatekeeper->GetStatus();
    PJSONObject gk;
    gk.Add("state", H323GatekeeperClient::GetStateName(registration.state))
        .Add("gatekeeper", registration.gatekeeperAddress)
        .Add("endpoint_id", registration.endpointIdentifier);
    if (!registration.reason.IsEmpty())
      gk.Add("reason", registration.reason);
    json.AddRaw("gatekeeper", gk.AsString());
  }
  json.Add("active_calls", static_cast<uint64_t>(endpoint != nullptr ? endpoint->GetCalls().GetActiveCount() : 0));
  json.AddBool("default_password", IsDefaultPasswordInForce());
  return json.AsString() + "\n";
}

PString Vocarta::CallStatusText() const {
  PString text;
  uint64_t active = endpoint != nullptr ? endpoint->GetCalls().GetActiveCount() : 0;
  uint64_t total = endpoint != nullptr ? endpoint->GetCalls().GetTotalCount() : 0;
  text += "Active Calls: " + PString::Num(active) + "\n";
  text += "Total Calls: " + PString::Num(total) + "\n";
  for (const ListenerState& s : GetListenerStates())
    text += s.name + " Listener: " + s.Where() + (s.up ? " open" : " down (" + s.reason + ")") + "\n";
  if (endpoint != nullptr)
    text += "Gatekeeper Registration: " + endpoint->DescribeRegistration() + "\n";
  text += PString("Default Password: ") + (IsDefaultPasswordInForce() ? "in force" : "changed") + "\n";
  return text;
}

// Each listener's part ends in a comma and a space so that the call count can follow directly:
// "H.323 *:1720 open, HTTP *:443 open, 1 active call".
PString Vocarta::StatusLine() const {
  PString line;
  for (const ListenerState& s : GetListenerStates())
    line += s.name + " " + s.Where() + (s.up ? " open" : " DOWN (" + s.reason + ")") + ", ";
  uint64_t active = endpoint != nullptr ? endpoint->GetCalls().GetActiveCount() : 0;
  return line + PString::Num(active) + (active == 1 ? " active call" : " active calls");
}

// The first match wins: the status macro in any letter case, then PageMacro, then the base class,
// which is given the macro untrimmed.
bool Vocarta::OnUnknownMacro(PHTTPRequest& request, const PString& macro, PString& out) {
  if (PCaselessString(macro.Trim()) == "vocartastatus") {
    out = CallStatusText();
    return true;
  }
  if (PageMacro(macro.Trim(), out))
    return true;
  return PSecureHTTPServiceProcess::OnUnknownMacro(request, macro, out);
}

void Vocarta::RegisterMetrics() {
  PMetrics::Registry& registry = PMetrics::Registry::Default();
  H323MediaEngine::GetCounters();  // the media counters are shown from the start
  for (const char* name : {"h323", "http"}) {
    std::string labels = std::string("listener=\"") + name + "\"";
    bool isH323 = std::strcmp(name, "h323") == 0;
    // The two rounds register one gauge name under the labels listener="h323" and listener="http".
    // isH323 is captured by value because the function is called when the metrics are read, after
    // the loop has ended; its index follows the order of GetListenerStates.
    registry.AddGaugeFunction("vocarta_listener_up", "Whether the listener is open on its configured address",
                              labels, [this, isH323] {
                                std::vector<ListenerState> states = GetListenerStates();
                                return states[isH323 ? 0 : 1].up ? 1.0 : 0.0;
                              });
  }
  registry.AddGaugeFunction("vocarta_calls_active", "Calls in progress", "", [this] {
    return endpoint != nullptr ? double(endpoint->GetCalls().GetActiveCount()) : 0.0;
  });
  registry.AddGaugeFunction("vocarta_default_password", "Whether the installation's default admin password is in force",
                            "", [this] { return IsDefaultPasswordInForce() ? 1.0 : 0.0; });
}

void Vocarta::Main() {
  // The watchdog's keep-alive comes from here: a main loop that is stuck
  // lets systemd restart the service. Under systemd the status line follows
  // the calls every few seconds.
  PTimeInterval watchdog = Notify::WatchdogInterval();
  // Milliseconds between rounds. Half the watchdog interval leaves room for a late round: 30000
  // gives 15000, which the 5000 limit under systemd then lowers to 5000, while an interval of 4000
  // gives 2000. The lower bound of 1 keeps a 1 ms interval, halved to 0, from making the loop
  // spin.
  int64_t wait = 60000;
  if (watchdog.GetMilliSeconds() > 0)
    wait = std::max<int64_t>(watchdog.GetMilliSeconds() / 2, 1);
  if (Notify::IsActive())
    wait = std::min<int64_t>(wait, 5000);
  PString status;
  for (;;) {
    if (watchdog.GetMilliSeconds() > 0)
      Notify::KeepAlive();
    if (Notify::IsActive()) {
      PString now = StatusLine();
      // Since status begins empty, the first round sends the line; later rounds send it only when
      // it has changed.
      if (now != status)
        Notify::Status(now);
      status = now;
    }
    // Serves as both timer and stop signal: a timeout starts the next round, and the Signal in
    // OnStop ends the loop without waiting out the interval.
    if (shutdownSync.Wait(PTimeInterval(wait)))
      break;
  }
  // Answers the Signal in OnStop. The loop, which reads the endpoint through StatusLine, is over
  // by then.
  shutdownSync.Acknowledge();
}

// The caller shares ownership of the set, so it can go on using one consistent group of settings
// while a later Initialise publishes another.
std::shared_ptr<const Parameters::Values> Vocarta::GetParameters() const {
  PWaitAndSignal lock(stateMutex);
  return parameters;
}

// Returns a copy made under the lock; a reference would let the caller read the string after the
// lock is gone.
PString Vocarta::GetVXMLFile() const {
  PWaitAndSignal lock(vxmlFileMutex);
  return vxmlFile;
}

PFilePath Vocarta::GetCallLogFile() const {
  PWaitAndSignal lock(callLogMutex);
  return callLogFile;
}

// Uses the call log's mutex because Initialise sets both names together under it.
PFilePath Vocarta::GetCallDetailFile() const {
  PWaitAndSignal lock(callLogMutex);
  return callDetailFile;
}
