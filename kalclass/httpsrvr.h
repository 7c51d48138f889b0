// Server side of one HTTP connection, the URL name space of resources, the
// resources that serve strings and files, and Basic authentication.
#pragma once

#include "kalclass/http.h"

#include <atomic>
#include <memory>
#include <vector>

class PHTML;
class PHTTPServer;
class PHTTPResource;
class PHTTPRequest;
class PHTTPConnectionInfo;

// One part of a multipart/form-data body.
class PMultipartFormInfo : public PObject {
  PCLASSINFO(PMultipartFormInfo, PObject)

public:
  PMIMEInfo mime;
  PString body;
};

using PMultipartFormInfoArray = std::vector<std::unique_ptr<PMultipartFormInfo>>;

// ---------------------------------------------------------------------------
// Authorities: the check every request to a resource must pass.

class PHTTPAuthority : public PObject {
  PCLASSINFO(PHTTPAuthority, PObject)

public:
  virtual PHTTPAuthority* Clone() const = 0;
  virtual PString GetRealm(const PHTTPRequest& request) const = 0;
  virtual bool Validate(const PHTTPRequest& request, const PString& authInfo) const = 0;
  virtual bool IsActive() const;

  // "Basic xxx" or bare Base64 into user name and password.
  static void DecodeBasicAuthority(const PString& authInfo, PString& username, PString& password);
  // True when the request may go on; otherwise the refusal has been written:
  // 401, or 429 while the request's source address has failed too often.
  static bool CheckAuthority(PHTTPAuthority& authority, PHTTPServer& server,
                             const PHTTPRequest& request, const PHTTPConnectionInfo& connectInfo);

  // Failed logins from one source address within a minute, after which its
  // requests for guarded pages are answered 429 until the oldest is a minute old.
  static constexpr unsigned MaxFailedLogins = 10;
  // Seconds until the address may try again; 0 when it may now.
  static long LoginRetryAfter(const PIPSocket::Address& source);
  // Forgets every address's failures (tests of the limit).
  static void ResetLoginFailures();
};

// HTTP Basic authentication against one user name and password.
class PHTTPSimpleAuth : public PHTTPAuthority {
  PCLASSINFO(PHTTPSimpleAuth, PHTTPAuthority)

public:
  PHTTPSimpleAuth(const PString& realm, const PString& username, const PString& password);

  PHTTPAuthority* Clone() const override;
  PString GetRealm(const PHTTPRequest& request) const override;
  bool Validate(const PHTTPRequest& request, const PString& authInfo) const override;
  bool IsActive() const override;

  const PString& GetLocalRealm() const { return realm; }
  const PString& GetUserName() const { return username; }
  const PString& GetPassword() const { return password; }

protected:
  PString realm;
  PString username;
  PString password;
};

// ---------------------------------------------------------------------------
// The tree of resources keyed by URL path. Copies share one tree.

class PHTTPSpace : public PObject {
  PCLASSINFO(PHTTPSpace, PObject)

public:
  enum AddOptions { ErrorOnExist, Overwrite };

  PHTTPSpace();

  // Takes ownership of the resource in any case; false when it was not stored.
  bool AddResource(PHTTPResource* resource, AddOptions overwrite = ErrorOnExist);
  // Removes and deletes the resource registered exactly at the URL's path.
  bool DelResource(const PURL& url);
  // The resource answering the URL (its own path or one below it), or null.
  PHTTPResource* FindResource(const PURL& url) const;

  PReadWriteMutex& GetMutex() const { return tree->mutex; }
  void StartRead() const { tree->mutex.StartRead(); }
  void EndRead() const { tree->mutex.EndRead(); }
  void StartWrite() const { tree->mutex.StartWrite(); }
  void EndWrite() const { tree->mutex.EndWrite(); }

  class Node : public PString {
  public:
    Node(const PString& name, Node* parent);
    ~Node() override;
    Node* FindChild(const PString& name) const;
    Node* AddChild(const PString& name);

    Node* parent;
    std::vector<std::unique_ptr<Node>> children;  // ordered by their text
    std::unique_ptr<PHTTPResource> resource;
  };

private:
  struct Tree {
    mutable PReadWriteMutex mutex;
    Node root{ PString(), nullptr };
  };
  std::shared_ptr<Tree> tree;
};

// ---------------------------------------------------------------------------
// Everything about the request being served on a connection.

class PHTTPConnectionInfo : public PObject {
  PCLASSINFO(PHTTPConnectionInfo, PObject)

public:
  PHTTPConnectionInfo();

  // Reads the version from the request line arguments and, for HTTP/1.0 and
  // later, the header block. False when the connection is to end.
  bool Initialise(PHTTPServer& server, PString& args);

  PINDEX GetCommandCode() const { return commandCode; }
  const PString& GetCommandName() const { return commandName; }
  const PURL& GetURL() const { return url; }
  const PMIMEInfo& GetMIME() const { return mimeInfo; }
  void SetMIME(const PString& tag, const PString& value) { mimeInfo.SetAt(tag, value); }
  bool IsPersistant() const { return isPersistant; }
  bool WasPersistant() const { return wasPersistant; }
  bool IsProxyConnection() const { return isProxyConnection; }
  int GetMajorVersion() const { return majorVersion; }
  int GetMinorVersion() const { return minorVersion; }
  long GetEntityBodyLength() const { return entityBodyLength; }
  const PString& GetEntityBody() const { return entityBody; }
  const PTimeInterval& GetPersistenceTimeout() const { return persistenceTimeout; }
  void SetPersistenceTimeout(const PTimeInterval& t) { persistenceTimeout = t; }
  unsigned GetPersistenceMaximum() const { return persistenceMaximum; }
  void SetPersistenceMaximum(unsigned m) { persistenceMaximum = m; }
  const PMultipartFormInfoArray& GetMultipartFormInfo() const { return multipartFormInfos; }
  void ResetMultipartFormInfo() { multipartFormInfos.clear(); }

  // Splits a multipart/form-data body into its parts.
  void DecodeMultipartFormInfo(const PString& contentType, const PString& entityBody);

protected:
  PINDEX commandCode = PHTTP::NumCommands;
  PString commandName;
  PURL url;
  PMIMEInfo mimeInfo;
  bool isPersistant = false;
  bool wasPersistant = false;
  bool isProxyConnection = false;
  int majorVersion = 0;
  int minorVersion = 9;
  PString entityBody;
  long entityBodyLength = -1;
  PTimeInterval persistenceTimeout;
  unsigned persistenceMaximum = 10;
  PMultipartFormInfoArray multipartFormInfos;

  friend class PHTTPServer;
};

// ---------------------------------------------------------------------------
// One HTTP connection seen from the server.

class PHTTPServer : public PHTTP {
  PCLASSINFO(PHTTPServer, PHTTP)

public:
  // Bounds on a request from outside.
  static constexpr long MaxEntityBody = 1024 * 1024;
  // Time from a request's first byte until its last must have arrived.
  static constexpr long DefaultRequestDeadlineSeconds = 120;

  PHTTPServer();
  explicit PHTTPServer(const PHTTPSpace& urlSpace);

  virtual PString GetServerName() const;
  // Serves one request; true when the connection stays open for another.
  virtual bool ProcessCommand();
  virtual bool OnGET(const PURL& url, const PMIMEInfo& info, const PHTTPConnectionInfo& connectInfo);
  virtual bool OnHEAD(const PURL& url, const PMIMEInfo& info, const PHTTPConnectionInfo& connectInfo);
  virtual bool OnPOST(const PURL& url, const PMIMEInfo& info, const PStringToString& data,
                      const PHTTPConnectionInfo& connectInfo);
  virtual bool OnProxy(const PHTTPConnectionInfo& connectInfo);
  virtual PString ReadEntityBody();
  virtual bool OnUnknown(const PCaselessString& command, const PHTTPConnectionInfo& connectInfo);
  // Writes the error response; true only for 200.
  virtual bool OnError(int code, const PCaselessString& extra, const PHTTPConnectionInfo& connectInfo);

  // Status line and header block; a body size of P_MAX_INDEX asks for chunked
  // output (HTTP/1.1) or means unknown. True when the body must be chunked.
  bool StartResponse(int code, PMIMEInfo& headers, PINDEX bodySize);
  // Sends what StartResponse has held back for the first write.
  bool FlushOutput();
  bool Write(const void* buf, PINDEX len) override;
  void SetDefaultMIMEInfo(PMIMEInfo& info, const PHTTPConnectionInfo& connectInfo);
  // The connection ends after this response, whatever the client asked:
  // called before the response starts, so that it says "Connection: close".
  void CloseAfterResponse() { closeAfterResponse = true; }
  // Header fields that every response of this connection carries (unless
  // the response sets them itself).
  void AddStandardHeader(const PString& name, const PString& value) { standardHeaders.SetAt(name, value); }
  bool WillCloseAfterResponse() const { return closeAfterResponse; }

  PHTTPConnectionInfo& GetConnectionInfo() { return connectInfo; }
  const PHTTPConnectionInfo& GetConnectionInfo() const { return connectInfo; }
  PHTTPSpace& GetURLSpace() { return urlSpace; }
  void SetURLSpace(const PHTTPSpace& space) { urlSpace = space; }
  unsigned GetTransactionCount() const { return transactionCount; }
  void SetRequestDeadline(const PTimeInterval& t) { requestDeadline = t; }

  // Text from a request made safe to stand in an HTML page.
  static PString EscapeHTML(const PString& text);

protected:
  // The host named in an absolute request URL is this machine.
  bool IsLocalHost(const PString& host) const;
  // Ends our side and drains the client's remaining input before the close.
  void LingeringClose();

  PHTTPSpace urlSpace;
  PHTTPConnectionInfo connectInfo;
  unsigned transactionCount = 0;
  PTimeInterval nextTimeout;
  PTimeInterval requestDeadline{ 0, DefaultRequestDeadlineSeconds };
  bool entityBodyFailed = false;  // the body was too large or cut short
  bool closeAfterResponse = false; // this request's response ends the connection
  PMIMEInfo standardHeaders;
  PString pendingOutput;           // status line and headers not yet written
};

// ---------------------------------------------------------------------------
// The record of one request, passed through the steps of a resource.

class PHTTPRequest : public PObject {
  PCLASSINFO(PHTTPRequest, PObject)

public:
  PHTTPRequest(const PURL& url, const PMIMEInfo& inMIME, const PMultipartFormInfoArray& multipartFormInfo,
               PHTTPServer& server);

  PHTTPServer& server;
  const PURL& url;
  const PMIMEInfo& inMIME;
  const PMultipartFormInfoArray& multipartFormInfo;
  int code = PHTTP::RequestOK;
  PMIMEInfo outMIME;
  PString entityBody;
  PINDEX contentSize = P_MAX_INDEX;
  PIPSocket::Address origin;
  PIPSocket::Address localAddr;
  WORD localPort = 0;
};

// ---------------------------------------------------------------------------
// Base of everything that stands in the URL space.

class PHTTPResource : public PObject {
  PCLASSINFO(PHTTPResource, PObject)

protected:
  explicit PHTTPResource(const PURL& url);
  PHTTPResource(const PURL& url, const PHTTPAuthority& auth);
  PHTTPResource(const PURL& url, const PString& contentType);
  PHTTPResource(const PURL& url, const PString& contentType, const PHTTPAuthority& auth);

public:
  ~PHTTPResource() override;

  const PURL& GetURL() const { return baseURL; }
  const PString& GetContentType() const { return contentType; }
  PHTTPAuthority* GetAuthority() const { return authority.get(); }
  void SetAuthority(const PHTTPAuthority& auth);
  void ClearAuthority();
  unsigned GetHitCount() const { return hitCount; }
  void ClearHitCount() { hitCount = 0; }

  virtual bool OnGET(PHTTPServer& server, const PURL& url, const PMIMEInfo& info,
                     const PHTTPConnectionInfo& connectInfo);
  virtual bool OnGETData(PHTTPServer& server, const PURL& url, const PHTTPConnectionInfo& connectInfo,
                         PHTTPRequest& request);
  virtual bool OnHEAD(PHTTPServer& server, const PURL& url, const PMIMEInfo& info,
                      const PHTTPConnectionInfo& connectInfo);
  virtual bool OnPOST(PHTTPServer& server, const PURL& url, const PMIMEInfo& info,
                      const PStringToString& data, const PHTTPConnectionInfo& connectInfo);
  virtual bool OnPOSTData(PHTTPRequest& request, const PStringToString& data);
  virtual bool IsModifiedSince(const PTime& when);
  virtual bool GetExpirationDate(PTime& when);
  virtual PHTTPRequest* CreateRequest(const PURL& url, const PMIMEInfo& inMIME,
                                      const PMultipartFormInfoArray& multipartFormInfo, PHTTPServer& server);
  virtual bool LoadHeaders(PHTTPRequest& request) = 0;
  virtual void SendData(PHTTPRequest& request);
  // One piece of the body; true when more pieces follow.
  virtual bool LoadData(PHTTPRequest& request, PBYTEArray& data);
  virtual PString LoadText(PHTTPRequest& request);
  virtual void OnLoadedText(PHTTPRequest& request, PString& text);
  virtual bool Post(PHTTPRequest& request, const PStringToString& data, PHTML& replyMessage);
  virtual bool CheckAuthority(PHTTPServer& server, const PHTTPRequest& request,
                              const PHTTPConnectionInfo& connectInfo);
  virtual bool OnGETOrHEAD(PHTTPServer& server, const PURL& url, const PMIMEInfo& info,
                           const PHTTPConnectionInfo& connectInfo, bool isGet);

protected:
  PURL baseURL;
  PString contentType;
  std::unique_ptr<PHTTPAuthority> authority;
  std::atomic<unsigned> hitCount{ 0 };
};

// A text held in memory.
class PHTTPString : public PHTTPResource {
  PCLASSINFO(PHTTPString, PHTTPResource)

public:
  explicit PHTTPString(const PURL& url);
  PHTTPString(const PURL& url, const PHTTPAuthority& auth);
  PHTTPString(const PURL& url, const PString& str);
  PHTTPString(const PURL& url, const PString& str, const PString& contentType);
  PHTTPString(const PURL& url, const PString& str, const PHTTPAuthority& auth);
  PHTTPString(const PURL& url, const PString& str, const PString& contentType, const PHTTPAuthority& auth);

  bool LoadHeaders(PHTTPRequest& request) override;
  PString LoadText(PHTTPRequest& request) override;

  const PString& GetString() const { return string; }
  void SetString(const PString& str) { string = str; }

protected:
  PString string;
};

// The request record of a file resource: holds the open file.
class PHTTPFileRequest : public PHTTPRequest {
  PCLASSINFO(PHTTPFileRequest, PHTTPRequest)

public:
  PHTTPFileRequest(const PURL& url, const PMIMEInfo& inMIME, const PMultipartFormInfoArray& multipartFormInfo,
                   PHTTPServer& server);

  PFile file;
};

// A file on disk.
class PHTTPFile : public PHTTPResource {
  PCLASSINFO(PHTTPFile, PHTTPResource)

public:
  static constexpr PINDEX PieceSize = 10000;

  PHTTPFile(const PURL& url, const PFilePath& file);
  PHTTPFile(const PURL& url, const PFilePath& file, const PString& contentType);
  PHTTPFile(const PURL& url, const PFilePath& file, const PHTTPAuthority& auth);
  PHTTPFile(const PURL& url, const PFilePath& file, const PString& contentType, const PHTTPAuthority& auth);

  PHTTPRequest* CreateRequest(const PURL& url, const PMIMEInfo& inMIME,
                              const PMultipartFormInfoArray& multipartFormInfo, PHTTPServer& server) override;
  bool LoadHeaders(PHTTPRequest& request) override;
  bool LoadData(PHTTPRequest& request, PBYTEArray& data) override;
  PString LoadText(PHTTPRequest& request) override;

  const PFilePath& GetFilePath() const { return filePath; }

protected:
  PFilePath filePath;
};
