/*
 * Finds DTMF digits in 16-bit audio with spandsp and can sit in a channel that passes the audio
 * on. Process feeds the receiver under the mutex, the receiver's callback collects digits in
 * found, and Deliver then gives them to the handler or, without one, queues them for GetDigit and
 * GetDigits. The channel class passes on what is written to it and lets the detector hear the same
 * bytes.
 */
#include "telvane/dtmf_inband.h"

#include <algorithm>
#include <cstring>

#include <spandsp.h>

H323InBandDTMFDetector::H323InBandDTMFDetector(DigitHandler h)
    : state(dtmf_rx_init(nullptr, nullptr, nullptr)), handler(std::move(h)) {
  if (state != nullptr)
    dtmf_rx_set_realtime_callback(state, &H323InBandDTMFDetector::OnToneReport, this);
  else
    PTRACE(1, "H323\tNo DTMF receiver: in-band tones are not detected");
}

H323InBandDTMFDetector::~H323InBandDTMFDetector() {
  if (state != nullptr)
    dtmf_rx_free(state);
}

void H323InBandDTMFDetector::SetHandler(DigitHandler h) {
  std::lock_guard<std::mutex> lock(mutex);
  handler = std::move(h);
}

// A tone starts with its digit and ends with code 0; only the start counts.
void H323InBandDTMFDetector::OnToneReport(void* user, int code, int, int) {
  // Runs inside dtmf_rx while Process holds the mutex, so it must not lock; it only collects, and
  // Deliver does the rest.
  if (code != 0)
    static_cast<H323InBandDTMFDetector*>(user)->found.push_back(char(code));
}

void H323InBandDTMFDetector::Process(const short* pcm, unsigned samples) {
  if (pcm == nullptr || samples == 0)
    return;
  const bool silent = std::all_of(pcm, pcm + samples, [](short s) { return s == 0; });
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (state == nullptr)
      return;
    unsigned fill = 0;
    if (!silent)
      zeroRun = 0;
    else {
      // Short runs of exact zeros count as missing audio, which the receiver bridges; longer ones
      // are fed to it as real silence. If zeroRun is 100 below the limit and 160 zeros arrive, 100
      // are filled in and 60 go to dtmf_rx.
      fill = zeroRun < MaxFillInSamples ? std::min(samples, MaxFillInSamples - zeroRun) : 0;
      // Stops at the maximum instead of wrapping to 0, which would allow filling in again.
      zeroRun = unsigned(std::min<uint64_t>(uint64_t(zeroRun) + samples, UINT32_MAX));
    }
    if (fill > 0)
      dtmf_rx_fillin(state, int(fill));
    if (samples > fill)
      dtmf_rx(state, pcm + fill, int(std::min(samples - fill, unsigned(INT32_MAX))));
  }
  Deliver();
}

void H323InBandDTMFDetector::ProcessGap(unsigned samples) {
  static const short zeros[MaxFillInSamples] = {};
  // Goes through Process in pieces no longer than the array, so zeroRun carries on across the gap.
  while (samples > 0) {
    const unsigned n = std::min(samples, MaxFillInSamples);
    Process(zeros, n);
    samples -= n;
  }
}

// The handler runs without the lock held, so that it may call back in.
void H323InBandDTMFDetector::Deliver() {
  std::vector<char> digits;
  DigitHandler call;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (found.empty())
      return;
    digits.swap(found);
    if (!handler) {
      for (char digit : digits) {
        PTRACE(4, "H323\tIn-band DTMF '" << digit << "' queued");
        // A full queue loses its oldest digit.
        if (queue.size() >= MaxQueuedDigits)
          queue.pop_front();
        queue.push_back(digit);
      }
      return;
    }
    call = handler;
  }
  for (char digit : digits) {
    PTRACE(4, "H323\tIn-band DTMF '" << digit << "'");
    call(digit);
  }
}

void H323InBandDTMFDetector::Reset() {
  std::lock_guard<std::mutex> lock(mutex);
  // Initialising starts the receiver afresh, so the callback is set again afterwards. The handler
  // is kept.
  if (state != nullptr)
    dtmf_rx_init(state, nullptr, nullptr);
  if (state != nullptr)
    dtmf_rx_set_realtime_callback(state, &H323InBandDTMFDetector::OnToneReport, this);
  queue.clear();
  found.clear();
  zeroRun = 0;
}

bool H323InBandDTMFDetector::GetDigit(char& digit) {
  std::lock_guard<std::mutex> lock(mutex);
  if (queue.empty())
    return false;
  digit = queue.front();
  queue.pop_front();
  return true;
}

PString H323InBandDTMFDetector::GetDigits() {
  std::lock_guard<std::mutex> lock(mutex);
  PString digits(std::string(queue.begin(), queue.end()));
  queue.clear();
  return digits;
}

///////////////////////////////////////////////////////////////////////////////

H323InBandDTMFChannel::H323InBandDTMFChannel(PChannel* channel, bool autoDelete,
                                             H323InBandDTMFDetector::DigitHandler handler)
    : detector(std::move(handler)), ownsChannel(autoDelete) {
  Open(channel, autoDelete);
}

H323InBandDTMFChannel::~H323InBandDTMFChannel() {
  // A channel that is not ours must outlive this object, so it is let go before the base class is
  // destroyed.
  if (!ownsChannel)
    Detach();
}

bool H323InBandDTMFChannel::Write(const void* buf, PINDEX len) {
  if (!PIndirectChannel::Write(buf, len))
    return false;
  Listen(buf, len);
  return true;
}

PChannel::DrivenResult H323InBandDTMFChannel::WriteDriven(const void* buf, PINDEX len) {
  DrivenResult result = PIndirectChannel::WriteDriven(buf, len);
  if (result != DrivenEnded)
    Listen(buf, len);
  return result;
}

void H323InBandDTMFChannel::Listen(const void* buf, PINDEX len) {
  // The codec's buffer need not be aligned for shorts.
  const BYTE* bytes = static_cast<const BYTE*>(buf);
  short chunk[256];
  // An odd last byte is ignored. 640 bytes are 320 samples, heard as 256 and then 64.
  for (PINDEX samples = len / 2; samples > 0;) {
    const PINDEX n = std::min<PINDEX>(samples, std::size(chunk));
    std::memcpy(chunk, bytes, n * 2);
    detector.Process(chunk, unsigned(n));
    bytes += n * 2;
    samples -= n;
  }
}
