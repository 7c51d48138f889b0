// The IVR service process: Vocarta.
#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <vector>

#include <kalcore/kalcore.h>

#include "kalclass/shttpsvc.h"
#include "vocarta/listeners.h"
#include "vocarta/parameters.h"

class MyH323EndPoint;
struct CallRecord;

class PConfigPage;
class PHTTPAuthority;
class PHTTPForm;

class Vocarta : public PSecureHTTPServiceProcess {
  PCLASSINFO(Vocarta, PSecureHTTPServiceProcess)

 public:
  using Info = PHTTPServiceProcess::Info;
  // Built once; the signature key comes from the installation settings.
  static const Info& GetProductInfo();

  // Trace level for a system log level: two less, never below 0.
  static unsigned TraceLevelFor(int logLevel);

  Vocarta();
  ~Vocarta() override;

  bool OnStart() override;
  void OnStop() override;
  // Re-reads the configuration ("Restarted"); a failure keeps what is in force.
  void OnContinue() override;
  void OnControl() override;
  void OnConfigChanged() override;
  bool Initialise(const char* initMsg) override;
  void Main() override;
  int OnCheckConfig() override;
  void OnReopenFiles() override;
  PString GetStartReport() override;
  bool CheckConfiguration(const PConfig& proposed, PString& problems) override;
  bool OnUnknownMacro(PHTTPRequest& request, const PString& macro, PString& out) override;
  // The framework's header followed by the default password's notice.
  PString GetPageGraphic() override;

  // The settings in force (after the last successful reading).
  std::shared_ptr<const Parameters::Values> GetParameters() const;
  PString GetVXMLFile() const;
  bool GetAllowG7231() const { return allowG7231; }
  PFilePath GetCallLogFile() const;
  PFilePath GetCallDetailFile() const;
  // Appends one call's line to the call log (vocarta/calllog.cpp).
  void WriteCallLog(const PTime& startTime, const PString& originAddress, const PString& destinationDN, int duration,
                    const PString& codecName);
  // Appends the call's detail record and logs its end (vocarta/calllog.cpp).
  void WriteCallDetail(const CallRecord& record);

  // The H.323 and HTTP listeners, in that order.
  std::vector<ListenerState> GetListenerStates() const;
  // Whether the administrator still logs in with the installation's default password.
  bool IsDefaultPasswordInForce() const { return defaultPassword; }
  // The calls in progress; empty before the endpoint exists.
  std::vector<CallRecord> GetActiveCalls() const;
  // Clears the call in progress named by its token; false when there is none.
  bool ClearActiveCall(const PString& token);

  // Findings about a configuration, reported as the service reports them
  // at start; the values are read with the service's own defaults.
  bool ReadParameters(const PConfig::Layout& layout, Parameters::Values& values,
                      std::vector<Parameters::Issue>& issues) const;

 protected:
  // The web steps of Initialise. The page is built but not yet registered.
  std::unique_ptr<PConfigPage> CreateParametersPage(const PHTTPAuthority& authority,
                                                    const Parameters::Values& values);
  // Installs the certificate, made self-signed when missing.
  bool InstallCertificate(const PFilePath& certificateFile, bool starting);
  // Lays out the page and registers it, "welcome.html" (once), "monitor.txt",
  // "metrics" and "health".
  void RegisterPages(std::unique_ptr<PConfigPage> page, const PHTTPAuthority& authority);
  PString BuildWelcomePage();
  // The stylesheet, the logo, and the calls and call log pages
  // (vocarta/pages.cpp and the page_*.cpp beside it).
  void RegisterAdminPages(const PHTTPAuthority& authority);
  // The help lines and units of the parameters form, from the table.
  static void DescribeParameters(PHTTPForm& form);
  // "PasswordNotice": the notice every page shows while the default password is in force.
  bool PageMacro(const PCaselessString& name, PString& out);
  bool OpenHTTPListener(const PString& bindIP, WORD port, bool starting);
  // The document to run: a relative name missing from the home directory
  // is taken from the installation's documents, where the demo lives.
  PString ResolveDocument(const PString& name) const;
  // The health reply: 200 when both listeners are open, else 503.
  PString HealthText(int& status) const;
  // monitor.txt's lines about the calls and listeners.
  PString CallStatusText() const;
  // One line for systemd's status and the start message.
  PString StatusLine() const;
  void RegisterMetrics();

  PSyncPointAck shutdownSync;
  PMutex initMutex;
  // Held while one call log line is written, and while callLogFile changes.
  PMutex callLogMutex;
  // Connections read the parameters while the administrator may change them.
  std::atomic<bool> allowG7231{false};
  std::atomic<bool> defaultPassword{true};
  // Made by OnStart, deleted by OnStop.
  MyH323EndPoint* endpoint = nullptr;
  PFilePath callLogFile;
  PFilePath callDetailFile;
  PFilePath vxmlFile;
  mutable PMutex vxmlFileMutex;
  mutable PMutex stateMutex;
  ListenerState httpState;
  std::shared_ptr<const Parameters::Values> parameters;

 private:
  std::atomic<bool> stopping{false};
};
