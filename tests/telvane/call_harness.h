// A stack endpoint for tests, and what drives calls to it: vocarta-dial as
// a subprocess, a relay that records the signalling, and the checks.
#pragma once

#include <map>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <telvane/h323.h>

#include "tshark_check.h"

namespace CallTest {

// A known, busy signal: tones that change every few milliseconds, so that
// any offset or dropped stretch shows.
std::vector<short> Pattern(size_t samples, unsigned seed);
// What a sample becomes after one G.711 encode and decode.
std::vector<short> Companded(const std::vector<short>& pcm, bool aLaw);
// Position of `expected` in `heard` where it matches sample for sample, or -1.
long FindExact(const std::vector<short>& heard, const std::vector<short>& expected, size_t searchLimit);

// Lines `heard` up with `expected` by its first `prefix` samples, then
// counts the samples that came as silence instead (packets replaced by
// telephone-events) and those that are simply wrong.
struct AudioMatch {
  long offset = -1;
  size_t replaced = 0;
  size_t wrong = 0;
};
AudioMatch CompareAudio(const std::vector<short>& heard, const std::vector<short>& expected, size_t searchLimit,
                        size_t prefix = 1600);

bool WriteWAV(const std::string& path, const std::vector<short>& pcm);
bool ReadWAV(const std::string& path, std::vector<short>& pcm);
// A path in the temporary directory, unique to this process.
std::string TempPath(const std::string& name);
// An even RTP base port for this test process, range of 200.
WORD RtpBase();

// Plays a pattern, then silence.
class PatternSource : public PChannel {
 public:
  explicit PatternSource(std::vector<short> pcm) : pcm(std::move(pcm)) {}
  bool Read(void* buffer, PINDEX length) override;
  bool Close() override { closed = true; return true; }
  bool IsOpen() const override { return !closed; }

 private:
  std::vector<short> pcm;
  size_t position = 0;
  std::atomic<bool> closed{false};
};

// Keeps all it is given.
class CaptureSink : public PChannel {
 public:
  bool Write(const void* buffer, PINDEX length) override;
  bool Close() override { closed = true; return true; }
  bool IsOpen() const override { return !closed; }
  std::vector<short> Samples() const;

 private:
  mutable PMutex mutex;
  std::vector<short> samples;
  std::atomic<bool> closed{false};
};

struct PacketRecord {
  bool received;
  std::vector<uint8_t> bytes;
};

// What the endpoint saw of one call.
struct CallState {
  PString calledNumber;
  PString callerName;
  PString digits;
  PString transmitFormat;
  PString receiveFormat;
  bool established = false;
  bool cleared = false;
  H323Connection::CallEndReason endReason = H323Connection::NumCallEndReasons;
  Q931::CauseValues cause = Q931::NormalCallClearing;
  std::vector<short> heard;
  std::vector<PacketRecord> rtp;
  WORD localRtpPort = 0;
  WORD remoteRtpPort = 0;
  PIPSocket::Address remoteRtpAddress;
  DWORD rtpRejected = 0;
  unsigned audioChannelsOpened = 0;
  // The separate H.245 connection's local port, 0 when H.245 was tunnelled.
  WORD h245Port = 0;
  unsigned remoteVersion = 0;
};

class TestEndPoint;

class TestConnection : public H323Connection {
 public:
  TestConnection(TestEndPoint& endpoint, unsigned callReference);
  bool OnIncomingSetup(const H323SignalPDU& setupPDU) override;
  void OnBuildLocalCapabilities() override;
  bool OnOpenAudioChannel(bool isEncoding, unsigned bufferSize, H323AudioCodec& codec) override;
  void OnEstablished() override;
  bool OnCallerInput(const PString& text) override;
  void OnCleared() override;

 private:
  TestEndPoint& test;
  // Kept by the connection, so that what it heard outlives the codec.
  std::unique_ptr<CaptureSink> sink;
};

class TestEndPoint : public H323EndPoint {
 public:
  // Listens on 127.0.0.1, any port.
  TestEndPoint();
  ~TestEndPoint() override;

  H323Connection* CreateConnection(unsigned callReference) override;
  WORD Port() const { return GetListenerPort(); }

  // What the endpoint plays to callers.
  std::vector<short> playPattern = Pattern(8000 * 2, 7);
  bool refuseSetup = false;
  // The user-input capabilities offered; every one when empty.
  std::vector<H323_UserInputCapability::SubTypes> userInputTypes;

  // Waits until `count` calls are established / cleared.
  bool WaitEstablished(unsigned count, int timeoutMs) { return WaitFor(count, timeoutMs, &CallState::established); }
  bool WaitCleared(unsigned count, int timeoutMs) { return WaitFor(count, timeoutMs, &CallState::cleared); }
  // The calls seen so far, in order of their Setup.
  std::vector<CallState> Calls() const;
  std::shared_ptr<H323Connection> Connection(size_t index) const;

 private:
  friend class TestConnection;
  CallState& StateOf(const H323Connection& connection);
  bool WaitFor(unsigned count, int timeoutMs, bool CallState::*flag);

  mutable PMutex mutex;
  std::mutex packetMutex;  // taken before `mutex` by the packet observers
  std::vector<CallState> calls;
  std::vector<PString> tokens;
};

// Forwards TCP between a caller and the endpoint and keeps every segment.
class SignalRelay {
 public:
  // Listens and reaches the endpoint on `at` (IPv4 loopback by default).
  explicit SignalRelay(WORD targetPort, const PIPSocket::Address& at = PIPSocket::Address::GetLoopback());
  ~SignalRelay();
  WORD Port() const { return port; }
  struct Segment {
    TsharkCheck::Direction direction;
    std::vector<uint8_t> bytes;
  };
  std::vector<Segment> Segments() const;

 private:
  void Run();
  WORD targetPort;
  PIPSocket::Address at;
  WORD port = 0;
  PTCPSocket listener;
  std::thread thread;
  mutable std::mutex mutex;
  std::vector<Segment> segments;
  std::atomic<bool> stopping{false};
};

// dumpcap on the loopback interface, where the machine lets us capture.
class LoopbackCapture {
 public:
  LoopbackCapture() = default;
  ~LoopbackCapture();
  LoopbackCapture(const LoopbackCapture&) = delete;
  LoopbackCapture& operator=(const LoopbackCapture&) = delete;
  // Starts capturing what matches the filter; false when dumpcap cannot capture here.
  bool Start(const std::string& filter);
  // Ends the capture, with a moment for the last packets.
  void Stop();
  const std::string& File() const { return file; }

 private:
  pid_t pid = -1;
  std::string file;
  std::string log;
};

// The fields of each message of a Q.931 type (0x07 for Connect), however
// the capture packed messages into packets.
std::vector<std::vector<TsharkCheck::Field>> MessageFields(const TsharkCheck::Result& result, const std::string& type);
bool HasField(const std::vector<TsharkCheck::Field>& fields, const std::string& name);
std::vector<std::string> FieldValues(const std::vector<TsharkCheck::Field>& fields, const std::string& name);

// Runs vocarta-dial with these arguments; its stdout lines and exit code.
struct DialResult {
  int exitCode = -1;
  std::vector<std::string> lines;
  // A field of the first line's JSON object, as text (strings unquoted).
  std::string Field(const std::string& name, size_t line = 0) const;
};
DialResult RunDial(const std::vector<std::string>& args);

// The Setup of a caller made of raw messages, for `number`: the fields every
// Setup has, no Fast Connect, no H.245.
void BuildRawSetup(H323SignalPDU& pdu, unsigned callReference, const H225::CallIdentifier& id, const char* number);

// The H.245 messages of a decoded capture, each with the fields under it
// and the TCP source port of its packet, however they were carried.
struct H245Message {
  int packet = 0;
  std::string srcPort;
  std::string kind;  // h245.request, h245.response, h245.command or h245.indication
  std::string index;  // the alternative, as tshark shows it
  std::vector<TsharkCheck::Field> fields;
};
std::vector<H245Message> H245Messages(const TsharkCheck::Result& result);

// The recorded signalling and the endpoint's RTP of a call, decoded by tshark.
TsharkCheck::Result DecodeCall(const SignalRelay& relay, const CallState& call);

}  // namespace CallTest
