// In-band DTMF: the tones of callers whose gateways leave them in the audio
// (analogue lines mostly), found by spandsp's DTMF receiver in the decoded
// 16-bit PCM at 8 kHz. Each tone is reported once, as it is recognised.
//
// H323AudioCodec::Open wraps the raw channel of every decoder whose codec
// is not IsRawDataChannelNative() in an H323InBandDTMFChannel that reports
// each digit to the connection's OnUserInputInBand.
//
// The handler runs on the thread that writes the audio, within the codec's
// Write; the codec's handler hands the digit off the media engine's pool
// (H323MediaEngine::RunOffPool), as RFC 2833 tones are. Without a handler
// the digits queue up for GetDigit from any thread.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include <kalcore/kalcore.h>

struct dtmf_rx_state_s;

class H323InBandDTMFDetector {
 public:
  // A digit: 0-9, *, #, A-D.
  using DigitHandler = std::function<void(char digit)>;
  // Digits kept for GetDigit; older ones are dropped beyond this.
  static constexpr size_t MaxQueuedDigits = 128;

  explicit H323InBandDTMFDetector(DigitHandler handler = nullptr);
  ~H323InBandDTMFDetector();
  H323InBandDTMFDetector(const H323InBandDTMFDetector&) = delete;
  H323InBandDTMFDetector& operator=(const H323InBandDTMFDetector&) = delete;

  // Set before feeding starts; digits go to the handler when there is one,
  // otherwise into the queue.
  void SetHandler(DigitHandler handler);

  // A tone across this much lost audio stays one digit; longer gaps end it,
  // so that digits 40 ms apart stay apart.
  static constexpr unsigned MaxFillInSamples = 160;

  // 16-bit PCM at 8 kHz, any number of samples at a time. Samples that are
  // all zero are what decoders write for lost packets and the sender's
  // silence: their first MaxFillInSamples count as a gap (ProcessGap).
  void Process(const short* pcm, unsigned samples);
  // Audio that never came (lost packets), taken as zeros are.
  void ProcessGap(unsigned samples);
  // Forgets any tone in progress and the queued digits.
  void Reset();

  // The oldest queued digit; false when there is none.
  bool GetDigit(char& digit);
  // Every queued digit, oldest first.
  PString GetDigits();

 private:
  static void OnToneReport(void* user, int code, int level, int delay);
  void Deliver();

  std::mutex mutex;
  dtmf_rx_state_s* state;
  DigitHandler handler;
  unsigned zeroRun = 0;
  std::deque<char> queue;
  // Found during the current Process call, handed out after it.
  std::vector<char> found;
};

// A decoder's raw channel tap: what the codec writes goes on to the channel
// it wraps, and through the detector.
class H323InBandDTMFChannel : public PIndirectChannel {
  PCLASSINFO(H323InBandDTMFChannel, PIndirectChannel)

 public:
  // `channel` is deleted with this one when `autoDelete` is set; it is
  // closed by Close either way, so a blocked writer returns.
  H323InBandDTMFChannel(PChannel* channel, bool autoDelete, H323InBandDTMFDetector::DigitHandler handler = nullptr);
  // Leaves a channel it does not own open.
  ~H323InBandDTMFChannel() override;

  bool Write(const void* buf, PINDEX len) override;
  // Driven: the audio goes on at once and is listened to as well.
  DrivenResult WriteDriven(const void* buf, PINDEX len) override;

  H323InBandDTMFDetector& GetDetector() { return detector; }

 private:
  void Listen(const void* buf, PINDEX len);

  H323InBandDTMFDetector detector;
  bool ownsChannel;
};
