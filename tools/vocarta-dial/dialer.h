// vocarta-dial: the endpoint and connection of the test caller, and what
// it measures about each call.
#pragma once

#include <chrono>
#include <memory>
#include <vector>

#include <telvane/h323.h>

struct DialOptions {
  H323TransportAddress host;  // empty: where the gatekeeper says
  PString gatekeeper;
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
  // Further ways each digit goes at the same time (e.g. uii+rfc2833).
  std::vector<H323Connection::SendUserInputModes> dtmfAlsoModes;
  // Digits also as tones in the audio sent.
  bool dtmfInBand = false;
  // Only in-band tones, no H.245 or RTP telephone-events.
  bool dtmfOnlyInBand = false;
  unsigned dtmfDuration = 100;
  double duration = 10;  // 0: until the far end clears
  double answerTimeout = 30;
  unsigned calls = 1;
  double rate = 1;
  unsigned packetMs = 20;
  WORD rtpBase = 0;
  WORD rtpMax = 0;
  bool noTunnelling = false;
  bool noFastStart = false;
  bool separateH245 = false;
  H323EndPoint::SeparateH245Modes separateH245Mode = H323EndPoint::H245ToRemoteAddress;
  unsigned h225Version = 4;
  // Each call is cleared at a moment drawn from one of these ranges (one
  // drawn per call, then a moment in it), in seconds after it was placed,
  // whatever stage it is in; none: not.
  std::vector<std::pair<double, double>> clearAfter;
  // The ways our clearing goes, one drawn per call.
  std::vector<H323Connection::ClearingStyles> clearStyles{H323Connection::ClearByTheBook};
  unsigned seed = 0;
  // H.261, H.263 and H.264 offered beside the audio.
  bool video = false;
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
  // Where a Facility callForwarded sent us: "h323:alias,...@ip:port".
  PString forwardedTo;
  // Drawn when placed: when (seconds after `started`, negative: never) and
  // how we clear.
  double clearAt = -1;
  H323Connection::ClearingStyles clearStyle = H323Connection::ClearByTheBook;
  bool clearRequested = false;
  // What became of the video offered (--video).
  PString video;
};

// The capability of a --codec name (pcmu, pcma, g729, g729a, gsm, g7231)
// with `packetMs` of audio per packet, rounded down to whole frames and at
// least one; nullptr for an unknown name.
H323AudioCapability* MakeDialCapability(const PString& codec, unsigned packetMs);

struct dtmf_tx_state_s;

// In-band DTMF: digits queued by the main loop, played as tones into the
// audio the call sends.
class DialToneMixer {
 public:
  explicit DialToneMixer(unsigned durationMs);
  ~DialToneMixer();
  DialToneMixer(const DialToneMixer&) = delete;
  DialToneMixer& operator=(const DialToneMixer&) = delete;

  bool Queue(char tone);
  // Adds the tones due in these samples to them.
  void MixInto(short* pcm, size_t samples);

 private:
  PMutex mutex;
  dtmf_tx_state_s* state;
};

class DialEndPoint : public H323EndPoint {
 public:
  explicit DialEndPoint(const DialOptions& options) : options(options) {}
  // The calls' threads call our overrides: they must be gone before we are.
  ~DialEndPoint() override {
    ClearAllCalls();
    RemoveGatekeeper();
  }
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
  void OnCallForwarded(const H225::Facility_UUIE& facility) override;
  void OnCleared() override;

  // --dtmf-mode inband: the tone goes into the audio sent.
  bool SendInBandTone(char tone);

 private:
  const DialOptions& options;
  std::shared_ptr<CallRecord> record;
  // Shared with the source channel, which the codec owns.
  std::shared_ptr<DialToneMixer> tones;
};

// The sample data of a WAV file to play, read once and shared by every
// call that plays it; null when the file is no WAV file of that format
// (`g7231`: G.723.1 records, else 16-bit mono 8 kHz PCM).
std::shared_ptr<const std::vector<BYTE>> LoadDialPrompt(const PString& file, bool g7231);

// A raw channel that plays a 16-bit mono 8 kHz WAV file and then silence,
// with the tones of `tones` (when given) added. The file is in memory, so
// the media engine may drive it.
class DialSourceChannel : public PChannel {
 public:
  DialSourceChannel(const PString& file, std::shared_ptr<DialToneMixer> tones);
  bool Read(void* buffer, PINDEX length) override;
  bool Close() override;
  bool IsOpen() const override { return !closed; }
  bool StartDriven(bool reading) override { return reading; }
  DrivenResult ReadDriven(void* buffer, PINDEX length) override;

 private:
  std::shared_ptr<const std::vector<BYTE>> samples;
  size_t position = 0;
  std::shared_ptr<DialToneMixer> tones;
  std::atomic<bool> closed{false};
};

// A raw channel of G.723.1 frames: those of a G.723.1 WAV file (24-byte
// records), then silence descriptors. Serves each frame to reads that
// follow it, as the G.723.1 codec makes them.
class DialG7231SourceChannel : public PChannel {
 public:
  explicit DialG7231SourceChannel(const PString& file);
  bool Read(void* buffer, PINDEX length) override;
  bool Close() override;
  bool IsOpen() const override { return !closed; }
  bool StartDriven(bool reading) override { return reading; }
  DrivenResult ReadDriven(void* buffer, PINDEX length) override;

 private:
  void NextFrame();

  std::shared_ptr<const std::vector<BYTE>> records;
  size_t position = 0;
  BYTE frame[24] = {};
  PINDEX frameLength = 0;
  PINDEX frameOffset = 0;
  std::atomic<bool> closed{false};
};

// A raw channel that writes what it gets into a WAV file of this format
// (16-bit PCM, or G.723.1 frames), or drops it. Only one that drops can be
// driven: writing a file may wait for the disk.
class DialRecordChannel : public PChannel {
 public:
  DialRecordChannel(const PString& file, int format);
  ~DialRecordChannel() override;
  bool Write(const void* buffer, PINDEX length) override;
  bool Close() override;
  bool IsOpen() const override { return !closed; }
  bool StartDriven(bool reading) override { return !reading && wav == nullptr; }
  DrivenResult WriteDriven(const void* buffer, PINDEX length) override;

 private:
  PMutex mutex;
  std::unique_ptr<class PWAVFile> wav;
  std::atomic<bool> closed{false};
};

// A registration that did not come about, as a line of JSON.
PString RegistrationSummary(const PString& gatekeeper, const H323GatekeeperClient::Status& status);
// The summary of one call as a line of JSON.
PString CallSummary(CallRecord& record);
// The summary of all of them.
PString TotalSummary(std::vector<std::shared_ptr<CallRecord>>& records, double elapsed, const DialOptions& options);

// The name of a way of clearing for --clear-by, and back; false for a name
// that is none.
const char* ClearingStyleName(H323Connection::ClearingStyles style);
bool ParseClearingStyle(const PString& name, H323Connection::ClearingStyles& style);
