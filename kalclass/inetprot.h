// Line-oriented text protocols over a byte channel, and MIME header fields.
#pragma once

#include <kalcore/kalcore.h>

#include <iosfwd>
#include <memory>
#include <vector>

class PInternetProtocol;

// Header fields "Name: value". Names compare without regard to case; a field
// received more than once keeps all its values joined by LF.
class PMIMEInfo : public PCaselessStringToString {
public:
  // Bounds on what Read accepts from a peer, so that a hostile or broken peer
  // cannot make us collect headers without end.
  static constexpr PINDEX MaxHeaderBytes = 64 * 1024;
  static constexpr PINDEX MaxFields = 100;

  PMIMEInfo() = default;
  explicit PMIMEInfo(std::istream& strm);
  explicit PMIMEInfo(PInternetProtocol& socket);

  // Reads header lines up to the empty line. False when a read failed first
  // (or a bound was passed: the protocol's read error is then BufferTooSmall).
  bool Read(PInternetProtocol& socket);
  // Splits "Name: value" at the first colon; false for a line without one.
  bool AddMIME(const PString& line);

  // From a text stream: lines up to an empty line or the end of the stream.
  void ReadFrom(std::istream& strm);
  // Writes every field and the empty line; CR LF line ends when the stream's
  // fill character is CR, otherwise LF. The fill character is reset to space.
  void PrintOn(std::ostream& strm) const;
  // The header block with CR LF line ends, as sent on the network.
  PString AsString() const;

  void SetAt(const PCaselessString& key, const PString& value) { (*this)[key] = value; }
  bool Contains(const PCaselessString& key) const { return find(key) != end(); }
  long GetInteger(const PCaselessString& key, long dflt = 0) const;
  void SetInteger(const PCaselessString& key, long value);

  // MIME type for a file extension (with its dot), "text/plain" for none,
  // "application/octet-stream" for one that is not known.
  static PString GetContentType(const PString& fileType);
};

std::ostream& operator<<(std::ostream& strm, const PMIMEInfo& mime);
std::istream& operator>>(std::istream& strm, PMIMEInfo& mime);

// Base of the text protocols (HTTP server connection and client): reads and
// writes lines, commands and numeric responses over the underlying channel.
class PInternetProtocol : public PIndirectChannel {
  PCLASSINFO(PInternetProtocol, PIndirectChannel)

protected:
  PInternetProtocol(const char* defaultServiceName, PINDEX cmdCount, const char* const* cmdNames);

public:
  // Longest line ReadLine collects before it gives up (read error BufferTooSmall).
  static constexpr PINDEX DefaultMaxLineLength = 16 * 1024;

  bool Read(void* buf, PINDEX len) override;
  bool Write(const void* buf, PINDEX len) override;

  virtual bool Connect(const PString& address, const PString& service);
  virtual bool Connect(const PString& address, WORD port);
  virtual bool Accept(PSocket& listener);
  virtual bool WriteLine(const PString& line);
  virtual bool ReadLine(PString& line, bool allowContinuation = false);
  virtual void UnRead(const void* buffer, PINDEX len);
  virtual void UnRead(const PString& str);
  virtual void UnRead(int ch);
  virtual bool WriteCommand(PINDEX cmdNumber, const PString& param);
  virtual bool WriteCommand(PINDEX cmdNumber);
  virtual bool ReadCommand(PINDEX& num, PString& args);
  virtual bool WriteResponse(const PString& code, const PString& info);
  virtual bool WriteResponse(unsigned code, const PString& info);
  virtual bool ReadResponse(int& code, PString& info);
  virtual bool ReadResponse();
  virtual int ExecuteCommand(PINDEX cmdNumber, const PString& param);
  virtual int ExecuteCommand(PINDEX cmdNumber);
  // Position of a continuation marker in a response line, 0 when complete.
  virtual PINDEX ParseResponse(const PString& line);

  PIPSocket* GetSocket() const;
  void SetReadLineTimeout(const PTimeInterval& t) { readLineTimeout = t; }
  const PTimeInterval& GetReadLineTimeout() const { return readLineTimeout; }
  int GetLastResponseCode() const { return lastResponseCode; }
  const PString& GetLastResponseInfo() const { return lastResponseInfo; }
  const PString& GetDefaultService() const { return defaultServiceName; }
  const PStringArray& GetCommandNames() const { return commandNames; }

  void SetMaxLineLength(PINDEX len) { maxLineLength = len; }
  PINDEX GetMaxLineLength() const { return maxLineLength; }

  // Every read gives up when this point has passed, however the per-read
  // timeouts are set: bounds the time one peer can hold the connection's
  // thread by trickling bytes. 0 = no deadline.
  void SetReadDeadline(const PTimeInterval& fromNow);
  void ClearReadDeadline() { readDeadline = 0; }

  // Bytes pushed back and not yet read again.
  PINDEX GetUnReadCount() const { return unReadBuffer.size(); }

protected:
  // Reads from the underlying channel, honouring the read timeout and deadline.
  bool ReadFromChannel(void* buf, PINDEX len);
  int ReadOneChar();
  // Makes an opened socket the underlying channel, or takes over its error.
  bool AttachSocket(std::unique_ptr<PTCPSocket> socket, bool opened);
  // Discards whatever input has already arrived.
  void FlushInput();

  PString defaultServiceName;
  PStringArray commandNames;
  // Pushed-back bytes in reverse order: back() is read next.
  std::vector<char> unReadBuffer;
  PTimeInterval readLineTimeout;
  int lastResponseCode = -1;
  PString lastResponseInfo;
  PINDEX maxLineLength = DefaultMaxLineLength;
  PTimeInterval readDeadline;  // monotonic tick, 0 = none
};
