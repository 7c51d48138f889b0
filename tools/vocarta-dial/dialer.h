// vocarta-dial: the endpoint and connection of the test caller, and what
// it measures about each call.
#pragma once

#include <chrono>
#include <memory>
#include <vector>

#include <telvane/h323.h>

struct DialOptions {
  H323TransportAddress host;
  PString number;
  PString codec = "pcmu";
  PString alias;
  PString playFile;
  PString recordFile;
  struct Digit {
    char tone;
    double at;  // seconds after the call was established
  };
  std::vector<Digit> digits;
  H323Connection::SendUserInputModes dtmfMode = H323Connection::SendUserInputAsTone;
  unsigned dtmfDuration = 100;
  double duration = 10;  // 0: until the far end clears
  double answerTimeout = 30;
  unsigned calls = 1;
  double rate = 1;
  unsigned packetMs = 20;
  WORD rtpBase = 0;
  WORD rtpMax = 0;
  bool noTunnelling = false;
};

// Filled by the call as it goes; read by the main loop.
struct CallRecord {
  PMutex mutex;
  unsigned index = 0;
  PString token;
  std::chrono::steady_clock::time_point started;
  std::chrono::steady_clock::time_point established;
  std::chrono::steady_clock::time_point cleared;
  bool isEstablished = false;
  bool done = false;
  bool reported = false;
  PString codec;
  PString endReason;
  int q931Cause = 0;
  PString digitsReceived;
  uint64_t framesReceived = 0;
  uint64_t bytesReceived = 0;
  uint64_t packetsRejected = 0;
  bool haveLast = false;
  std::chrono::steady_clock::time_point lastArrival;
  DWORD lastTimestamp = 0;
  std::vector<double> deviations;  // |arrival gap - packet time|, ms
  size_t digitsSent = 0;
};

class DialEndPoint : public H323EndPoint {
 public:
  explicit DialEndPoint(const DialOptions& options) : options(options) {}
  H323Connection* CreateConnection(unsigned callReference) override;
  // The record of the next call placed; set before MakeCall.
  std::shared_ptr<CallRecord> nextRecord;
  const DialOptions& options;
};

class DialConnection : public H323Connection {
 public:
  DialConnection(DialEndPoint& endpoint, unsigned callReference, std::shared_ptr<CallRecord> record);

  void OnBuildLocalCapabilities() override;
  bool OnOpenAudioChannel(bool isEncoding, unsigned bufferSize, H323AudioCodec& codec) override;
  void OnEstablished() override;
  bool OnCallerInput(const PString& text) override;
  void OnCleared() override;

 private:
  const DialOptions& options;
  std::shared_ptr<CallRecord> record;
};

// A raw channel that reads a 16-bit mono 8 kHz WAV file and then silence.
class DialSourceChannel : public PChannel {
 public:
  explicit DialSourceChannel(const PString& file);
  bool Read(void* buffer, PINDEX length) override;
  bool Close() override;
  bool IsOpen() const override { return !closed; }

 private:
  std::unique_ptr<class PWAVFile> wav;
  std::atomic<bool> closed{false};
};

// A raw channel that writes what it gets into a WAV file, or drops it.
class DialRecordChannel : public PChannel {
 public:
  explicit DialRecordChannel(const PString& file);
  ~DialRecordChannel() override;
  bool Write(const void* buffer, PINDEX length) override;
  bool Close() override;
  bool IsOpen() const override { return !closed; }

 private:
  PMutex mutex;
  std::unique_ptr<class PWAVFile> wav;
  std::atomic<bool> closed{false};
};

// The summary of one call as a line of JSON.
PString CallSummary(CallRecord& record);
// The summary of all of them.
PString TotalSummary(std::vector<std::shared_ptr<CallRecord>>& records, double elapsed);
