// The IVR service process: Vocarta.
#pragma once

#include <array>
#include <atomic>
#include <memory>

#include <kalcore/kalcore.h>

#include "kalclass/shttpsvc.h"

class MyH323EndPoint;

class PConfigPage;
class PHTTPAuthority;

// The H.323 side arrives with MyH323EndPoint; the place where it plugs in is
// marked "Seam".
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
  // Re-reads the configuration ("Restarted"); a failure stops the process.
  void OnContinue() override;
  void OnControl() override;
  void OnConfigChanged() override;
  bool Initialise(const char* initMsg) override;
  void Main() override;

  PString GetVXMLFile() const;
  bool GetAllowG7231() const { return allowG7231; }
  PFilePath GetCallLogFile() const;
  // Appends one call's line to the call log (vocarta/calllog.cpp).
  void WriteCallLog(const PTime& startTime, const PString& originAddress, const PString& destinationDN, int duration,
                    const PString& codecName);

 protected:
  // The admin password as stored: the password field's encoding, or (typed
  // into the store by hand) the password itself.
  PString DecodePassword(const PString& stored) const;

  // The web steps of Initialise. The page is built but not yet registered.
  std::unique_ptr<PConfigPage> CreateParametersPage(const PHTTPAuthority& authority, long logLevel,
                                                    const PString& adminUserName, const PString& adminPassword);
  // Installs the certificate, made self-signed when the file is missing.
  bool InstallCertificate(const PFilePath& certificateFile);
  // Lays out the page and registers it, "welcome.html" (once) and "monitor.txt".
  void RegisterPages(std::unique_ptr<PConfigPage> page, const PHTTPAuthority& authority);
  PString BuildWelcomePage();
  bool OpenHTTPListener(const PString& bindIP, WORD port, const char* initMsg);

  PSyncPointAck shutdownSync;
  PMutex initMutex;
  // Held while one call log line is written, and while callLogFile changes.
  PMutex callLogMutex;
  // Connections read the parameters while the administrator may change them.
  std::atomic<bool> allowG7231{false};
  // Made by OnStart, deleted by OnStop.
  MyH323EndPoint* endpoint = nullptr;
  PFilePath callLogFile;
  PFilePath vxmlFile;
  mutable PMutex vxmlFileMutex;

 private:
  std::atomic<bool> stopping{false};
};
