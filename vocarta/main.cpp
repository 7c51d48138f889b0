#include "vocarta/main.h"

#include "vocarta/endpoint.h"

#include <algorithm>
#include <cstring>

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

const char* const DefaultAdminUserName = "admin";
const long DefaultHTTPPort = 42420;
const char* const DefaultCertificate = "server.pem";
const char* const DefaultVXMLFile = "root.vxml";
const char* const DefaultCallLogFile = "call_log.csv";
const char* const DefaultH323BindIP = "*";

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

Vocarta::Vocarta()
    : PServiceProcess(GetProductInfo().manufacturersName, GetProductInfo().productName,
                      GetProductInfo().majorVersion, GetProductInfo().minorVersion, GetProductInfo().buildStatus,
                      GetProductInfo().buildNumber) {}

Vocarta::~Vocarta() = default;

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

  // Seam: PHTTPServiceProcess::OnStart does the rest.
  if (!Initialise("Started"))
    return false;
  OnConfigChanged();
  return true;
}

void Vocarta::OnStop() {
  // One stop only: the sync point has one Main to answer it.
  if (stopping.exchange(true))
    return;
  // Seam: the base's stop (HTTP listener and service threads) comes first.
  PServiceProcess::OnStop();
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
  return stored;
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
  [[maybe_unused]] PString adminPassword = DecodePassword(storedPassword);

  // Seam: the Basic authority (realm GetName(), adminUserName, adminPassword)
  // and the "Parameters" configuration page with its "Log Level", "Admin User
  // Name" and "Admin Password" fields.

  auto httpPort = static_cast<WORD>(cfg.GetInteger(HTTPPortKey, DefaultHTTPPort));
  PFilePath certificateFile = cfg.GetString(CertificateKey, DefaultCertificate);
  // Seam: the "HTTP Port" and "Certificate" fields; install the certificate
  // (created when missing) and on failure:
  //   PSYSTEMLOG(Fatal, "Vocarta\tCould not load certificate \"" << certificateFile << '"');
  //   return false;

  {
    PWaitAndSignal vxmlLock(vxmlFileMutex);
    vxmlFile = cfg.GetString(VXMLFileKey, DefaultVXMLFile);
  }
  {
    PWaitAndSignal callLogLock(callLogMutex);
    callLogFile = cfg.GetString(CallLogFileKey, DefaultCallLogFile);
  }
  allowG7231 = cfg.GetBoolean(AllowG7231Key, false);
  // Seam: the "Voice Document File", "Call Log File" and "Allow G.723.1" fields.

  PString h323BindIP = cfg.GetString(H323BindIPKey, DefaultH323BindIP);
  // Its result is not checked: the web side must come up for repairs.
  // Seam: the "System Parameters" page goes in place of nullptr.
  if (endpoint != nullptr)
    endpoint->Initialise(cfg, nullptr);

  // Seam: the page's HTML, "welcome.html" when missing, "monitor.txt", and
  // ListenForHTTP(httpPort, AddressIsExclusive, 16384), then
  //   PSYSTEMLOG(Info, "Opened master socket for HTTP: " << port);
  // or on failure
  //   PSYSTEMLOG(Fatal, "Cannot run without HTTP port: " << error text); return false;

  PSYSTEMLOG(Debug, "Vocarta\tParameters: " << LogLevelKey << ' ' << logLevel << ", " << AdminUserNameKey << ' '
                                            << adminUserName << ", " << HTTPPortKey << ' ' << httpPort << ", "
                                            << CertificateKey << ' ' << certificateFile << ", " << VXMLFileKey
                                            << ' ' << GetVXMLFile() << ", " << CallLogFileKey << ' '
                                            << GetCallLogFile() << ", " << AllowG7231Key << ' '
                                            << (allowG7231 ? "on" : "off") << ", " << H323BindIPKey << ' '
                                            << h323BindIP);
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
