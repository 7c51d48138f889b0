// A background service administered through its own web server: the
// listener and its service threads, re-initialisation after an accepted
// configuration, the service pages with their macro language, signed page
// files, and the configuration page.
#pragma once

#include "kalclass/cypher.h"
#include "kalclass/html.h"
#include "kalclass/httpsrvr.h"
#ifdef HTTPSVC_HAVE_FORMS
#include "kalclass/httpform.h"
#endif

#include <kalcore/kalcore.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

class PHTTPServiceThread;
class PHTTPListenerThread;

class PHTTPServiceProcess : public PServiceProcess {
  PCLASSINFO(PHTTPServiceProcess, PServiceProcess)

 public:
  // The product information record; null texts take the framework's defaults.
  struct Info {
    const char* productName;
    const char* manufacturersName;
    WORD majorVersion;
    WORD minorVersion;
    CodeStatus buildStatus;
    WORD buildNumber;
    const char* compilationDate;
    PTEACypher::Key signatureKey;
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

  explicit PHTTPServiceProcess(const Info& inf);
  // Stops listening and waits for the service threads.
  ~PHTTPServiceProcess() override;

  // The running process; asserts "Not a HTTP service!" when it is not one.
  static PHTTPServiceProcess& Current();

  bool OnStart() override;
  void OnStop() override;
  bool OnPause() override;
  void OnContinue() override;
  void OnControl() override = 0;
  virtual PString GetServiceDependencies() const;
  virtual void OnConfigChanged() = 0;
  virtual bool Initialise(const char* initMsg) = 0;
  // A configuration a configuration page is about to store, checked as a
  // whole before anything is written: false, with what is wrong in
  // `problems`, refuses it. The base accepts every one.
  virtual bool CheckConfiguration(const PConfig& proposed, PString& problems);
  virtual PString GetPageGraphic();
  virtual PString GetCopyrightText();
  // A macro no table entry handles; `macro` is its name and arguments.
  virtual bool OnUnknownMacro(PHTTPRequest& request, const PString& macro, PString& out);
  // The server for an accepted connection; the socket stays the caller's
  // (so that StopListening can close it from another thread). Null drops it.
  virtual PHTTPServer* CreateServer(PTCPSocket& socket);
  virtual PHTTPServer* NewServer(PHTTPSpace& urlSpace);
  // The header fields every page of the service sends: a content security
  // policy that allows nothing inline and no framing, no sniffing of types,
  // referrers kept to the service.
  static void AddStandardHeaders(PHTTPServer& server);

  // The stylesheet every service page links to (none when empty).
  void SetStyleSheet(const PString& url) { styleSheet = url; }
  const PString& GetStyleSheet() const { return styleSheet; }
  // The icon every service page names, with its content type (none when empty).
  void SetIcon(const PString& url, const PString& type) {
    icon = url;
    iconType = type;
  }
  const PString& GetIcon() const { return icon; }
  const PString& GetIconType() const { return iconType; }
  PHTTPSpace& GetHTTPSpace() { return httpSpace; }

  bool ListenForHTTP(WORD port, PSocket::Reusability reuse = PSocket::CanReuseAddress,
                     PINDEX stackSize = 0x4000);
  // On one interface only; "any" listens on all of them.
  bool ListenForHTTP(const PIPSocket::Address& bind, WORD port, PSocket::Reusability reuse = PSocket::CanReuseAddress,
                     PINDEX stackSize = 0x4000);
  // Takes ownership of the socket.
  bool ListenForHTTP(PTCPSocket* listener, PSocket::Reusability reuse = PSocket::CanReuseAddress,
                     PINDEX stackSize = 0x4000);
  // Closes the listener and every connection, and waits until their threads
  // have ended (a service thread that re-listens waits for none but the
  // accepting one).
  void StopListening();
  // The interface listened on (any when all of them).
  PIPSocket::Address GetListenerAddress() const;

  // Connections served at once, in all and from one source address; one
  // beyond either is closed as soon as it has been accepted.
  static constexpr unsigned DefaultMaxConnections = 256;
  static constexpr unsigned DefaultMaxConnectionsPerAddress = 16;
  void SetConnectionLimits(unsigned total, unsigned perAddress);
  unsigned GetMaxConnections() const { return maxConnections; }
  unsigned GetMaxConnectionsPerAddress() const { return maxPerAddress; }
  // Connections being served now, and those closed at once for a limit since start.
  unsigned GetConnectionCount() const;
  unsigned long GetRefusedConnectionCount() const { return refusedConnections; }
  // The listener, or null; only for reading its port and error.
  std::shared_ptr<PTCPSocket> GetListener() const {
    PWaitAndSignal lock(listenerMutex);
    return listener;
  }
  // The port listened on (0 when none).
  WORD GetListenerPort() const;
  // Why the last ListenForHTTP could not open its port (the system's error
  // text); empty after one that could. A listener open before stays open.
  PString GetLastListenError() const;

  // A connected socket (owned by the caller), or null when the listener is
  // gone; a socket that is not open when accepting failed otherwise.
  PTCPSocket* AcceptConnection();
  bool ServeConnection(PTCPSocket* socket);

  // After a configuration was stored: the calling thread re-initialises the
  // service once its connection has ended.
  void RequestRestart();
  bool IsRestartPending() const;

  const PString& GetMacroKeyword() const { return macroKeyword; }
  const PTEACypher::Key& GetSignatureKey() const { return signatureKey; }
  const PTime& GetCompilationDate() const { return compilationDate; }
  const PString& GetHomePage() const { return manufacturersHomePage; }
  const PString& GetEMailAddress() const { return manufacturersEmail; }
  const PString& GetProductName() const { return productHTML; }
  const PString& GetGIFHTML() const { return gifHTML; }
  const PString& GetRightsHolder() const { return rightsHolder; }

  // Parses "hh:mm:ssMmm dd yyyy" (the compiler's __TIME__ __DATE__) and the
  // runtime's own date forms.
  static PTime ParseCompilationDate(const char* text);

  // The framework maker's defaults (build settings).
  static constexpr const char* DefaultHomePage = "https://www.brackwater.example/";
  static constexpr const char* DefaultEMail = "support@brackwater.example";
  static constexpr const char* DefaultRightsHolder = "Brackwater";

 protected:
  PHTTPSpace httpSpace;
  PString macroKeyword;
  PTEACypher::Key signatureKey;
  PTime compilationDate;
  PString manufacturersHomePage;
  PString manufacturersEmail;
  PString productHTML;
  PString gifHTML;
  PString rightsHolder;
  PString rightsHomePage;
  PString rightsEmail;
  PString styleSheet;
  PString icon;
  PString iconType;

 private:
  friend class PHTTPServiceThread;
  friend class PHTTPListenerThread;
  static constexpr unsigned ListenBacklog = 128;
  // How long a stop waits for closed connections to end.
  static constexpr int StopWaitMilliseconds = 1500;
  bool Listen(std::shared_ptr<PTCPSocket> newListener, const PIPSocket::Address& bind, PSocket::Reusability reuse,
              PINDEX stackSize);
  // Counts the connection in, or false when a limit says no.
  bool AdmitConnection(DWORD source);
  void AddThread(PHTTPServiceThread* thread);
  void RemoveThread(PHTTPServiceThread* thread);
  void ListenerThreadEnded();

  // Guards the listener pointer against the accepting thread.
  mutable PMutex listenerMutex;
  // Shared with the thread waiting in accept, which may still be in it
  // while a re-initialisation moves the listener.
  std::shared_ptr<PTCPSocket> listener;
  PIPSocket::Address listenerAddress;
  // Held only for a few list and map operations: the accepting thread and
  // ending threads never wait long on one another.
  mutable std::mutex threadsMutex;
  std::condition_variable threadsChanged;
  std::list<PHTTPServiceThread*> serviceThreads;
  std::unordered_map<DWORD, unsigned> connectionsFrom;
  bool listenerThreadRunning = false;
  std::atomic<unsigned> maxConnections{DefaultMaxConnections};
  std::atomic<unsigned> maxPerAddress{DefaultMaxConnectionsPerAddress};
  std::atomic<unsigned long> refusedConnections{0};
  PString lastListenError;
  std::atomic<bool> stopping{false};
  mutable PMutex restartMutex;
  std::optional<PThreadIdentifier> restartThread;
};

// Waits in accept and hands each connection to a service thread of its own,
// or closes it at once when a connection limit is reached.
class PHTTPListenerThread : public PThread {
  PCLASSINFO(PHTTPListenerThread, PThread)

 public:
  PHTTPListenerThread(PINDEX stackSize, PHTTPServiceProcess& app);
  void Main() override;

 private:
  PINDEX stackSize;
  PHTTPServiceProcess& process;
};

// Serves one accepted connection, then ends.
class PHTTPServiceThread : public PThread {
  PCLASSINFO(PHTTPServiceThread, PThread)

 public:
  // A TLS handshake alone needs tens of kilobytes of stack: a smaller size
  // asked for is raised to this.
  static constexpr PINDEX MinimumStackSize = 512 * 1024;

  // Takes the socket; `source` is its peer address, counted in by the process.
  PHTTPServiceThread(PINDEX stackSize, PHTTPServiceProcess& app, PTCPSocket* socket, DWORD source);
  ~PHTTPServiceThread() override;

  void Main() override;
  // From another thread: ends the connection at once.
  void Close();

 private:
  friend class PHTTPServiceProcess;
  PHTTPServiceProcess& process;
  DWORD source;
  std::list<PHTTPServiceThread*>::iterator position;  // in the process's list
  std::mutex socketMutex;
  PTCPSocket* socket;  // owned
};

// ---------------------------------------------------------------------------
// Service pages and the macro processor.

class PServiceHTML : public PHTML {
  PCLASSINFO(PServiceHTML, PHTML)

 public:
  PServiceHTML(const char* title, const char* help = nullptr, const char* helpGif = "help.gif");

  enum MacroOptions { NoOptions = 0, NeedSignature = 1, LoadFromFile = 2, NoURLOverride = 4, NoSignatureForFile = 8 };

  // Rounds of macro expansion (and the text size) after which a page whose
  // macros keep producing macros is cut off.
  static constexpr unsigned MaxExpansions = 1000;
  static constexpr PINDEX MaxExpandedSize = 4 * 1024 * 1024;

  // False only when a signature check failed: the text is then the
  // "Invalid OEM Signature" page.
  static bool ProcessMacros(PHTTPRequest& request, PString& text, const PString& defaultFile, unsigned options);
  static bool CheckSignature(const PString& html);
  static PString CalculateSignature(const PString& html, const PTEACypher::Key& key);
  static PString ExtractSignature(const PString& html, PString& out);
  static void SpliceStandardHeaders(PString& text);
  // The page that stands for a file whose signature does not match.
  static PString InvalidSignaturePage(const PString& fileName);
  // What a page's head holds besides its title: the viewport for small
  // screens and the service's stylesheet.
  static PString HeadElements();
  // Text from a request made unable to form markup or a macro comment.
  static PString EscapeRequestText(const PString& text);
};

class PServiceHTTPString : public PHTTPString {
  PCLASSINFO(PServiceHTTPString, PHTTPString)

 public:
  PServiceHTTPString(const PURL& url, const PString& str);
  PServiceHTTPString(const PURL& url, const PString& str, const PString& contentType);
  PServiceHTTPString(const PURL& url, const PString& str, const PHTTPAuthority& auth);
  PServiceHTTPString(const PURL& url, const PString& str, const PString& contentType, const PHTTPAuthority& auth);

  PString LoadText(PHTTPRequest& request) override;
  bool GetExpirationDate(PTime& when) override;
};

class PServiceHTTPFile : public PHTTPFile {
  PCLASSINFO(PServiceHTTPFile, PHTTPFile)

 public:
  PServiceHTTPFile(const PString& filename, bool needSig = false);
  PServiceHTTPFile(const PString& filename, const PFilePath& file, bool needSig = false);
  PServiceHTTPFile(const PString& filename, const PHTTPAuthority& auth, bool needSig = false);
  PServiceHTTPFile(const PString& filename, const PFilePath& file, const PHTTPAuthority& auth, bool needSig = false);

  void OnLoadedText(PHTTPRequest& request, PString& text) override;
  bool GetExpirationDate(PTime& when) override;

 protected:
  bool needSignature;
};

// The fixed past time service pages report as their expiry: never cached.
PTime PServiceExpiryTime();

// ---------------------------------------------------------------------------
// The configuration page: a configuration form whose accepted POST
// re-initialises the service.

#ifdef HTTPSVC_HAVE_FORMS
class PConfigPage : public PHTTPConfig {
  PCLASSINFO(PConfigPage, PHTTPConfig)

 public:
  PConfigPage(PHTTPServiceProcess& app, const PString& url, const PString& section, const PHTTPAuthority& auth);
  PConfigPage(PHTTPServiceProcess& app, const PString& title, const PString& section, const PHTTPAuthority* auth);

  void OnLoadedText(PHTTPRequest& request, PString& text) override;
  bool OnPOST(PHTTPServer& server, const PURL& url, const PMIMEInfo& info, const PStringToString& data,
              const PHTTPConnectionInfo& connectInfo) override;
  bool Post(PHTTPRequest& request, const PStringToString& data, PHTML& replyMessage) override;
  bool GetExpirationDate(PTime& when) override;

 protected:
  bool CheckPending(const PConfig& pending, PString& problems) override;
  // A reply of its own looks like every service page.
  void WriteReplyHead(PHTML& replyMessage, const char* title) override;

  PHTTPServiceProcess& process;
};
#endif
