#include "vocarta/main.h"

#include "vocarta/endpoint.h"

#include <algorithm>
#include <cstring>

#include "kalclass/httpform.h"

namespace {

const char* const ParametersSection = "Parameters";

const char* const LogLevelKey = "Log Level";
const char* const AdminUserNameKey = "Admin User Name";
const char* const AdminPasswordKey = "Admin Password";
const char* const HTTPPortKey = "HTTP Port";
const char* const CertificateKey = "Certificate";
const char* const VXMLFileKey = "Voice Document File";
const char* const CallLogFileKey = "Call Log File";
const char* const AllowG7231Key = "Allow G.723.1";
const char* const H323BindIPKey = "H.323 Bind IP";
const char* const HTTPBindIPKey = "HTTP Bind IP";
const char* const MaxHTTPConnectionsKey = "Maximum HTTP Connections";
const char* const MaxHTTPConnectionsPerAddressKey = "Maximum HTTP Connections Per Address";

const char* const DefaultAdminUserName = "admin";
const long DefaultHTTPPort = 42420;
const char* const DefaultCertificate = "server.pem";
const char* const DefaultVXMLFile = "root.vxml";
const char* const DefaultCallLogFile = "call_log.csv";
const char* const DefaultH323BindIP = "*";
const char* const DefaultHTTPBindIP = "*";

const char* const LogLevelUnits = "1=Fatal only, 2=Errors, 3=Warnings, 4=Info, 5=Debug";
const PINDEX ListenerStackSize = 16384;

}  // namespace

const Vocarta::Info& Vocarta::GetProductInfo() {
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
  return logLevel < 2 ? 0 : static_cast<unsigned>(logLevel - 2);
}

Vocarta::Vocarta() : PSecureHTTPServiceProcess(GetProductInfo()) {}

Vocarta::~Vocarta() {
  // The pages and threads use this object: they end before it does.
  StopListening();
}

bool Vocarta::OnStart() {
  if (endpoint == nullptr)
    endpoint = new MyH323EndPoint(*this);

  // Relative parameter files (root.vxml, call_log.csv, server.pem, page
  // files) are taken from the program's directory.
  PString programDir = GetFile().GetDirectory();
  if (!PDirectory::Change(programDir)) {
    PSYSTEMLOG(Fatal, "Vocarta\tCannot change to the program directory \"" << programDir << "\": "
                                                                          << std::strerror(errno));
    return false;
  }

  return PSecureHTTPServiceProcess::OnStart();
}

void Vocarta::OnStop() {
  // One stop only: the sync point has one Main to answer it.
  if (stopping.exchange(true))
    return;
  PSecureHTTPServiceProcess::OnStop();
  shutdownSync.Signal();
  // Ends the call listener and every call; their log lines are written.
  delete endpoint;
  endpoint = nullptr;
}

void Vocarta::OnContinue() {
  if (Initialise("Restarted"))
    return;
  SetTerminationValue(1);
  OnStop();
  Terminate();
}

void Vocarta::OnControl() {}

void Vocarta::OnConfigChanged() {}

PString Vocarta::DecodePassword(const PString& stored) const {
  PString clear;
  return PHTTPPasswordField::Decrypt(stored, clear) ? clear : stored;
}

bool Vocarta::Initialise(const char* initMsg) {
  PWaitAndSignal lock(initMutex);

  PConfig cfg(ParametersSection);

  long logLevel = cfg.GetInteger(LogLevelKey, GetLogLevel());
  logLevel = std::clamp(logLevel, 0L, static_cast<long>(PSystemLog::NumLogLevels - 1));
  SetLogLevel(static_cast<PSystemLog::Level>(logLevel));
  // A trace level given on the command line is the operator's and stays.
  if (!IsTraceLevelFixed())
    PTrace::SetLevel(TraceLevelFor(static_cast<int>(logLevel)));

  PString adminUserName = cfg.GetString(AdminUserNameKey, DefaultAdminUserName);
  // The default password is the installation's, not the program's.
  PString storedPassword =
      cfg.GetString(AdminPasswordKey, PInstallSettings::GetString(PInstallSettings::AdminPassword));
  PString adminPassword = DecodePassword(storedPassword);

  PHTTPSimpleAuth authority(GetName(), adminUserName, adminPassword);
  std::unique_ptr<PConfigPage> page = CreateParametersPage(authority, logLevel, adminUserName, adminPassword);

  long httpPortValue = cfg.GetInteger(HTTPPortKey, DefaultHTTPPort);
  auto httpPort = static_cast<WORD>(httpPortValue);
  page->AddField(new PHTTPIntegerField(HTTPPortKey, 1, 65535, httpPort));

  PFilePath certificateFile = cfg.GetString(CertificateKey, DefaultCertificate);
  page->AddField(new PHTTPStringField(CertificateKey, 50, certificateFile.c_str()));
  if (!InstallCertificate(certificateFile))
    return false;

  {
    PWaitAndSignal vxmlLock(vxmlFileMutex);
    vxmlFile = cfg.GetString(VXMLFileKey, DefaultVXMLFile);
  }
  {
    PWaitAndSignal callLogLock(callLogMutex);
    callLogFile = cfg.GetString(CallLogFileKey, DefaultCallLogFile);
  }
  allowG7231 = cfg.GetBoolean(AllowG7231Key, false);
  page->AddField(new PHTTPStringField(VXMLFileKey, 50, GetVXMLFile().c_str()));
  page->AddField(new PHTTPStringField(CallLogFileKey, 50, GetCallLogFile().c_str()));
  page->AddField(new PHTTPBooleanField(AllowG7231Key, allowG7231));

  PString h323BindIP = cfg.GetString(H323BindIPKey, DefaultH323BindIP);
  // Its result is not checked: the web side must come up for repairs.
  if (endpoint != nullptr)
    endpoint->Initialise(cfg, page.get());

  RegisterPages(std::move(page), authority);

  PSYSTEMLOG(Debug, "Vocarta\tParameters: " << LogLevelKey << ' ' << logLevel << ", " << AdminUserNameKey << ' '
                                            << adminUserName << ", " << HTTPPortKey << ' ' << httpPort << ", "
                                            << CertificateKey << ' ' << certificateFile << ", " << VXMLFileKey
                                            << ' ' << GetVXMLFile() << ", " << CallLogFileKey << ' '
                                            << GetCallLogFile() << ", " << AllowG7231Key << ' '
                                            << (allowG7231 ? "on" : "off") << ", " << H323BindIPKey << ' '
                                            << h323BindIP);
  SetConnectionLimits(
      static_cast<unsigned>(std::clamp(cfg.GetInteger(MaxHTTPConnectionsKey, DefaultMaxConnections), 1L, 65535L)),
      static_cast<unsigned>(
          std::clamp(cfg.GetInteger(MaxHTTPConnectionsPerAddressKey, DefaultMaxConnectionsPerAddress), 1L, 65535L)));
  return OpenHTTPListener(cfg.GetString(HTTPBindIPKey, DefaultHTTPBindIP), httpPort, initMsg);
}

// ---------------------------------------------------------------------------
// The web steps of Initialise.

std::unique_ptr<PConfigPage> Vocarta::CreateParametersPage(const PHTTPAuthority& authority, long logLevel,
                                                           const PString& adminUserName,
                                                           const PString& adminPassword) {
  auto page = std::make_unique<PConfigPage>(*this, ParametersSection, ParametersSection, authority);
  page->AddField(new PHTTPIntegerField(LogLevelKey, 0, 9, static_cast<int>(logLevel), LogLevelUnits));
  page->AddField(new PHTTPStringField(AdminUserNameKey, 25, adminUserName.c_str()));
  page->AddField(new PHTTPPasswordField(AdminPasswordKey, 25, adminPassword.c_str()));
  return page;
}

bool Vocarta::InstallCertificate(const PFilePath& certificateFile) {
  if (SetServerCertificate(certificateFile, true))
    return true;
  PSYSTEMLOG(Fatal, "Vocarta\tCould not load certificate \"" << certificateFile << '"');
  return false;
}

void Vocarta::RegisterPages(std::unique_ptr<PConfigPage> page, const PHTTPAuthority& authority) {
  PServiceHTML html("System Parameters", nullptr, "help.gif");
  page->BuildLayout(html, PHTTPForm::CompletePage);
  httpSpace.AddResource(page.release(), PHTTPSpace::Overwrite);

  // The first run's welcome page (or one an earlier run found) stays.
  if (httpSpace.FindResource(PURL("welcome.html")) == nullptr)
    httpSpace.AddResource(new PServiceHTTPString("welcome.html", BuildWelcomePage()), PHTTPSpace::ErrorOnExist);

  httpSpace.AddResource(
      new PServiceHTTPString("monitor.txt", "<!--#brackwater monitorinfo-->", "text/plain", authority),
      PHTTPSpace::Overwrite);
}

PString Vocarta::BuildWelcomePage() {
  PHTML html;
  html << PHTML::Title("Welcome to " + GetName()) << PHTML::Body() << GetPageGraphic() << PHTML::Paragraph()
       << "<CENTER>\r\n"
       << PHTML::Anchor("Parameters") << "System Parameters" << PHTML::Anchor() << PHTML::Paragraph();
  PFilePath logFile;
  if (PSystemLog::IsLoggingToFile(&logFile) && !logFile.IsEmpty() && logFile != "-")
    html << PHTML::Anchor("logfile.txt") << "Full Log File" << PHTML::Anchor() << PHTML::LineBreak()
         << PHTML::Anchor("tail_logfile") << "Tail Log File" << PHTML::Anchor() << PHTML::Paragraph();
  html << PHTML::HorizontalRule() << GetCopyrightText() << PHTML::Body();
  html.flush();
  return html;
}

bool Vocarta::OpenHTTPListener(const PString& bindIP, WORD port, const char* initMsg) {
  // "*" (or nothing) is every interface, as for the H.323 listener.
  PIPSocket::Address bind = PIPSocket::Address::GetAny();
  PString trimmed = bindIP.Trim();
  if (!trimmed.IsEmpty() && trimmed != "*" && !PIPSocket::Address::FromString(trimmed, bind)) {
    PSYSTEMLOG(Fatal, "Cannot run without HTTP port: \"" << trimmed << "\" is no interface address");
    return false;
  }
  if (!ListenForHTTP(bind, port, PSocket::AddressIsExclusive, ListenerStackSize)) {
    std::shared_ptr<PTCPSocket> failed = GetListener();
    PSYSTEMLOG(Fatal, "Cannot run without HTTP port: " << (failed ? failed->GetErrorText() : PString()));
    return false;
  }
  PSYSTEMLOG(Info, "Opened master socket for HTTP: " << GetListenerPort());
  PSYSTEMLOG(Info, "Service " << GetName() << ' ' << initMsg);
  return true;
}

void Vocarta::Main() {
  // Wake now and then, so a stuck stop can be seen in a debugger, not because
  // anything is polled.
  while (!shutdownSync.Wait(PTimeInterval(0, 60))) {
  }
  shutdownSync.Acknowledge();
}

PString Vocarta::GetVXMLFile() const {
  PWaitAndSignal lock(vxmlFileMutex);
  return vxmlFile;
}

PFilePath Vocarta::GetCallLogFile() const {
  PWaitAndSignal lock(callLogMutex);
  return callLogFile;
}
