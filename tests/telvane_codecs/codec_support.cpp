/*
 * Feeds codecs from memory and measures what comes out, so that tests need no sound device. A
 * signal, made up by formula or spoken by Festival, goes through a MemorySource into an encoder,
 * packet by packet into a decoder, and ends in a MemorySink. Align then finds the delay at which
 * the result fits the original best. The G.723.1 helpers work apart from that path, producing
 * coded frames and passing them through WAV files.
 */
#include "codec_support.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <unistd.h>

#include <kalclass/pwavfile.h>

#include "telvane/codec_g7231.h"

namespace codectest {

G7231Frames SyntheticG7231(size_t count, unsigned seed) {
  G7231Frames frames;
  uint32_t state = seed;
  for (size_t i = 0; i < count; i++) {
    std::vector<BYTE> frame(i % 4 == 2 ? 20 : 24);
    // The high byte of the state is used because the low bits of such a generator repeat after
    // short periods. The same seed gives the same frames.
    for (BYTE& b : frame)
      b = BYTE((state = state * 1664525u + 1013904223u) >> 24);
    // The low two bits of the first byte carry the frame type: 0 for 24 bytes, 1 for 20. Random
    // bits there would contradict the size chosen above.
    frame[0] = BYTE((frame[0] & 0xfc) | (frame.size() == 20 ? 1 : 0));
    frame[1] |= 1;
    frames.push_back(frame);
  }
  return frames;
}

bool WriteG7231WAV(const std::string& path, const G7231Frames& frames) {
  PWAVFile file(PString(path), PFile::WriteOnly, PFile::ModeDefault, PWAVFile::WAVFormatMSG7231);
  if (!file.IsValid())
    return false;
  for (const auto& frame : frames)
    if (!file.Write(frame.data(), PINDEX(frame.size())))
      return false;
  // The result of closing counts too, so an error while the file is being finished is not lost.
  return file.Close();
}

G7231Frames ReadG7231WAV(const std::string& path) {
  G7231Frames frames;
  PWAVFile file(PString(path), PFile::ReadOnly);
  if (!file.IsValid() || file.GetFormat() != PWAVFile::WAVFormatMSG7231)
    return frames;
  BYTE record[PWAVFile::G7231RecordSize];
  // A record cut short at the end of the file stops the loop and is not returned.
  while (file.Read(record, sizeof(record)) && file.GetLastReadCount() == PINDEX(sizeof(record)))
    frames.emplace_back(record, record + H323_G7231Codec::FrameLength(record[0]));
  return frames;
}

MemorySource::MemorySource(const std::vector<short>& pcm) : data(pcm.size() * 2) {
  std::memcpy(data.data(), pcm.data(), data.size());
}

// The last read may return fewer bytes than asked for; only the one after it fails, with a count
// of 0. Failed reads are not entered in `reads`.
bool MemorySource::Read(void* buf, PINDEX len) {
  lastReadCount = 0;
  if (closed || offset >= data.size())
    return false;
  reads.push_back(len);
  PINDEX n = std::min<PINDEX>(len, data.size() - offset);
  std::memcpy(buf, data.data() + offset, n);
  offset += n;
  lastReadCount = n;
  return true;
}

bool MemorySource::Close() {
  closed = true;
  return true;
}

bool MemorySink::Write(const void* buf, PINDEX len) {
  lastWriteCount = 0;
  if (closed)
    return false;
  const BYTE* p = static_cast<const BYTE*>(buf);
  writes.emplace_back(p, p + len);
  bytes.insert(bytes.end(), p, p + len);
  lastWriteCount = len;
  return true;
}

bool MemorySink::Close() {
  closed = true;
  return true;
}

std::vector<short> MemorySink::Samples() const {
  // An odd last byte is dropped, as it makes no whole sample.
  std::vector<short> pcm(bytes.size() / 2);
  std::memcpy(pcm.data(), bytes.data(), pcm.size() * 2);
  return pcm;
}

std::vector<short> SpeechLike(double seconds) {
  const double rate = 8000;
  std::vector<short> pcm(size_t(seconds * rate));
  double phase = 0;
  for (size_t i = 0; i < pcm.size(); i++) {
    double t = double(i) / rate;
    // Syllables at 3 per second, each a raised sine, the last fifth silent.
    double syllable = std::fmod(t * 3, 1.0);
    double envelope = syllable < 0.8 ? std::pow(std::sin(M_PI * syllable / 0.8), 2) : 0;
    double f0 = 120 + 40 * std::sin(2 * M_PI * 0.7 * t);
    // Adding up the phase keeps the wave continuous while the pitch glides; computing it from f0 *
    // t would make it jump. Harmonic k uses k times this phase.
    phase += 2 * M_PI * f0 / rate;
    double f1 = 500 + 200 * std::sin(2 * M_PI * 1.3 * t), f2 = 1500 + 400 * std::sin(2 * M_PI * 0.9 * t);
    double sample = 0;
    // Harmonics stop below 3400 Hz, under the 4000 Hz limit of this sample rate. At a pitch of 120
    // Hz the last is k = 28, at 3360 Hz.
    for (int k = 1; f0 * k < 3400; k++) {
      double f = f0 * k;
      double gain = 1 / (1 + std::pow((f - f1) / 150, 2)) + 0.5 / (1 + std::pow((f - f2) / 200, 2));
      sample += gain * std::sin(k * phase);
    }
    // Clamped first, because converting a double outside the range of short is undefined.
    pcm[i] = short(std::clamp(sample * envelope * 6000, -32767.0, 32767.0));
  }
  return pcm;
}

std::optional<std::vector<short>> FestivalSpeech(const std::string& text) {
  if (access("/usr/bin/text2wave", X_OK) != 0)
    return std::nullopt;
  // The process id keeps test programs that run at the same time from sharing a file.
  std::string path = (std::filesystem::temp_directory_path() / ("codecs_speech_" + std::to_string(getpid()) + ".raw"));
  std::string command = "echo '" + text + "' | /usr/bin/text2wave -otype raw -F 8000 -o '" + path + "' 2>/dev/null";
  if (std::system(command.c_str()) != 0)
    return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  std::vector<char> raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::filesystem::remove(path);
  if (raw.size() < 2)
    return std::nullopt;
  std::vector<short> pcm(raw.size() / 2);
  std::memcpy(pcm.data(), raw.data(), pcm.size() * 2);
  return pcm;
}

RoundTrip RunRoundTrip(H323Codec& encoder, H323Codec& decoder, const std::vector<short>& pcm) {
  RoundTrip result;
  MemorySink sink;
  encoder.AttachChannel(new MemorySource(pcm), true);
  decoder.AttachChannel(&sink, false);
  std::vector<BYTE> buffer(RTP_DataFrame::MaxPacketSize);
  RTP_DataFrame frame;
  for (;;) {
    // `length` goes in as the room available and comes out as the payload size, so it must be
    // reset for each packet.
    unsigned length = unsigned(buffer.size());
    if (!encoder.Read(buffer.data(), length, frame))
      break;
    result.payloadLengths.push_back(length);
    unsigned written = 0;
    decoder.Write(buffer.data(), length, frame, written);
    result.decodedSamples.push_back(decoder.GetLastSamples());
  }
  // The sink is local and was attached with false, while the decoder belongs to the caller and
  // lives on. It must let go before this function returns.
  decoder.DetachChannel();
  result.decoded = sink.Samples();
  return result;
}

Alignment Align(const std::vector<short>& original, const std::vector<short>& decoded, unsigned maxDelay) {
  Alignment best;
  for (unsigned delay = 0; delay <= maxDelay && delay < decoded.size(); delay++) {
    // Only the overlap is compared, and its energies are summed anew for each delay: with 1000
    // samples on both sides, delay 240 compares 760.
    size_t n = std::min(original.size(), decoded.size() - delay);
    double xy = 0, xx = 0, yy = 0;
    for (size_t i = 0; i < n; i++) {
      double x = original[i], y = decoded[i + delay];
      xy += x * y;
      xx += x * x;
      yy += y * y;
    }
    double c = xx > 0 && yy > 0 ? xy / std::sqrt(xx * yy) : 0;
    // Silence scores 0, and only a strictly higher score replaces the best. Ties keep the shorter
    // delay, and if nothing correlates positively the result is delay 0 with correlation 0.
    if (c > best.correlation)
      best = {delay, c};
  }
  return best;
}

}  // namespace codectest
