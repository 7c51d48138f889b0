// The IVR service process: Vocarta.
#pragma once

#include <array>
#include <atomic>

#include <kalcore/kalcore.h>

class MyH323EndPoint;

// The web side arrives with PSecureHTTPServiceProcess as the base (it takes
// over OnStart, OnStop and OnContinue, the listener and the pages); the H.323
// side with MyH323EndPoint. The places where they plug in are marked "Seam".
class Vocarta : public PServiceProcess {
  PCLASSINFO(Vocarta, PServiceProcess)

 public:
  // The product information record. Its fields and their order are those of
  // PHTTPServiceProcess::Info, which replaces this type when the base changes.
  struct Info {
    const char* productName;
    const char* manufacturersName;
    WORD majorVersion;
    WORD minorVersion;
    CodeStatus buildStatus;
    WORD buildNumber;
    const char* compilationDate;
    std::array<BYTE, 16> signatureKey;
    const char* manufacturersHomePage;
    const char* manufacturersEmail;
    const char* productHTML;
    const char* gifHTML;
    const char* gifFilename;
    int gifWidth;
    int gifHeight;
    const char* rightsHolder;
    const char* rightsHomePage;
    const char* rightsEmail;
  };
  // Built once; the signature key comes from the installation settings.
  static const Info& GetProductInfo();

  // Trace level for a system log level: two less, never below 0.
  static unsigned TraceLevelFor(int logLevel);

  Vocarta();
  ~Vocarta() override;

  bool OnStart() override;
  void OnStop() override;
  // Re-reads the configuration ("Restarted"); a failure stops the process.
  // Seam: PHTTPServiceProcess::OnContinue does the same.
  void OnContinue() override;
  void OnControl() override;
  // Seam: virtual in PHTTPServiceProcess, run after a good start-up Initialise.
  void OnConfigChanged();
  bool Initialise(const char* initMsg);
  void Main() override;

  PString GetVXMLFile() const;
  bool GetAllowG7231() const { return allowG7231; }
  PFilePath GetCallLogFile() const;
  // Appends one call's line to the call log (vocarta/calllog.cpp).
  void WriteCallLog(const PTime& startTime, const PString& originAddress, const PString& destinationDN, int duration,
                    const PString& codecName);

 protected:
  // The admin password as stored; the password field's decoding goes here
  // when the forms exist (Seam). Until then the stored text is the password.
  PString DecodePassword(const PString& stored) const;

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
