// What the codec tests share: raw channels in memory, test signals, a
// codec round trip and the correlation that judges it.
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "telvane/codec.h"

namespace codectest {

// Serves its bytes to reads of any size; ends when they run out.
class MemorySource : public PChannel {
 public:
  explicit MemorySource(std::vector<BYTE> data) : data(std::move(data)) {}
  explicit MemorySource(const std::vector<short>& pcm);
  bool Read(void* buf, PINDEX len) override;
  bool IsOpen() const override { return !closed; }
  bool Close() override;
  // Sizes of the reads, in order.
  std::vector<PINDEX> reads;

 private:
  std::vector<BYTE> data;
  size_t offset = 0;
  std::atomic<bool> closed{false};  // closed by the call while the codec reads
};

// Keeps every write, each on its own and all together.
class MemorySink : public PChannel {
 public:
  bool Write(const void* buf, PINDEX len) override;
  bool IsOpen() const override { return !closed; }
  bool Close() override;
  std::vector<short> Samples() const;

  std::vector<std::vector<BYTE>> writes;
  std::vector<BYTE> bytes;

 private:
  std::atomic<bool> closed{false};
};

// G.723.1 frames, as G.723.1 WAV files hold them.
using G7231Frames = std::vector<std::vector<BYTE>>;
// Made-up but well-formed frames of both rates (24 and 20 bytes), the
// third of each four a 5.3k one; none is all zeros.
G7231Frames SyntheticG7231(size_t count, unsigned seed);
// A G.723.1 WAV file (format tag 66) of these frames.
bool WriteG7231WAV(const std::string& path, const G7231Frames& frames);
// The records of a G.723.1 WAV file, each cut to the frame its first byte
// announces; nothing when it is no such file.
G7231Frames ReadG7231WAV(const std::string& path);

// Vowel-like sound: harmonics of a gliding pitch, shaped by two formant
// peaks, in syllables of a few per second with pauses between.
std::vector<short> SpeechLike(double seconds);
// Festival's speech of `text` at 8 kHz, or nothing when text2wave is missing.
std::optional<std::vector<short>> FestivalSpeech(const std::string& text);

struct RoundTrip {
  std::vector<short> decoded;
  std::vector<unsigned> payloadLengths;
  std::vector<unsigned> decodedSamples;  // the decoder's GetLastSamples per packet
};
// Every packet `encoder` makes of `pcm` straight into `decoder`.
RoundTrip RunRoundTrip(H323Codec& encoder, H323Codec& decoder, const std::vector<short>& pcm);

struct Alignment {
  unsigned delay = 0;
  double correlation = 0;
};
// The delay of `decoded` against `original` (up to `maxDelay` samples)
// where their normalised cross-correlation is highest.
Alignment Align(const std::vector<short>& original, const std::vector<short>& decoded, unsigned maxDelay = 400);

}  // namespace codectest
