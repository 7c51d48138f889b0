// The cost of a 20 ms packet through each codec and through the in-band
// DTMF detector, as the media threads run them. "streams_per_core" is how
// many such directions of calls one core keeps up with in real time (shown
// as a rate: seconds of audio per second).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "telvane/codec_g729.h"
#include "telvane/codec_gsm.h"
#include "telvane/dtmf_inband.h"

namespace {

constexpr unsigned PacketSamples = 160;

// A second of a vowel-like sound, played round and round.
const std::vector<short>& Sound() {
  static const std::vector<short> pcm = [] {
    std::vector<short> s(8000);
    for (size_t i = 0; i < s.size(); i++) {
      double t = double(i) / 8000, v = 0;
      for (int k = 1; k < 20; k++)
        v += std::sin(2 * M_PI * 130 * k * t) / k;
      s[i] = short(v * 5000 * (0.6 + 0.4 * std::sin(2 * M_PI * 3 * t)));
    }
    return s;
  }();
  return pcm;
}

class LoopSource : public PChannel {
 public:
  bool Read(void* buf, PINDEX len) override {
    const auto& pcm = Sound();
    BYTE* out = static_cast<BYTE*>(buf);
    for (PINDEX i = 0; i + 1 < len; i += 2, offset = (offset + 1) % pcm.size())
      std::memcpy(out + i, &pcm[offset], 2);
    lastReadCount = len & ~PINDEX(1);
    return true;
  }
  bool IsOpen() const override { return true; }

 private:
  size_t offset = 0;
};

class NullSink : public PChannel {
 public:
  bool Write(const void*, PINDEX len) override {
    lastWriteCount = len;
    return true;
  }
  bool IsOpen() const override { return true; }
};

void SetRate(benchmark::State& state) {
  state.counters["streams_per_core"] =
      benchmark::Counter(double(state.iterations()) * PacketSamples / 8000, benchmark::Counter::kIsRate);
}

template <class Make>
void Encode(benchmark::State& state, Make make) {
  std::unique_ptr<H323Codec> codec(make(H323Codec::Encoder));
  codec->AttachChannel(new LoopSource, true);
  BYTE buffer[RTP_DataFrame::MaxPacketSize];
  RTP_DataFrame frame;
  for (auto _ : state) {
    unsigned length = sizeof(buffer);
    codec->Read(buffer, length, frame);
    benchmark::DoNotOptimize(buffer);
  }
  SetRate(state);
}

template <class Make>
void Decode(benchmark::State& state, Make make) {
  // Real packets to decode: a second's worth, made by the encoder.
  std::unique_ptr<H323Codec> encoder(make(H323Codec::Encoder)), decoder(make(H323Codec::Decoder));
  encoder->AttachChannel(new LoopSource, true);
  NullSink sink;
  decoder->AttachChannel(&sink, false);
  std::vector<std::vector<BYTE>> packets;
  BYTE buffer[RTP_DataFrame::MaxPacketSize];
  RTP_DataFrame frame;
  for (int i = 0; i < 50; i++) {
    unsigned length = sizeof(buffer);
    encoder->Read(buffer, length, frame);
    packets.emplace_back(buffer, buffer + length);
  }
  size_t next = 0;
  for (auto _ : state) {
    unsigned written;
    const auto& p = packets[next++ % packets.size()];
    decoder->Write(p.data(), unsigned(p.size()), frame, written);
  }
  decoder->DetachChannel();
  SetRate(state);
}

H323Codec* G729(H323Codec::Direction d) { return new H323_G729Codec(true, d, 2); }
H323Codec* GSM(H323Codec::Direction d) { return new H323_GSM0610Codec(d, 1); }

void BM_G729Encode(benchmark::State& state) { Encode(state, G729); }
void BM_G729Decode(benchmark::State& state) { Decode(state, G729); }
void BM_GSMEncode(benchmark::State& state) { Encode(state, GSM); }
void BM_GSMDecode(benchmark::State& state) { Decode(state, GSM); }

void BM_InBandDTMF(benchmark::State& state) {
  H323InBandDTMFDetector detector;
  const auto& pcm = Sound();
  size_t offset = 0;
  for (auto _ : state) {
    detector.Process(pcm.data() + offset, PacketSamples);
    offset = (offset + PacketSamples) % (pcm.size() - PacketSamples);
  }
  SetRate(state);
}

BENCHMARK(BM_G729Encode);
BENCHMARK(BM_G729Decode);
BENCHMARK(BM_GSMEncode);
BENCHMARK(BM_GSMDecode);
BENCHMARK(BM_InBandDTMF);

}  // namespace

BENCHMARK_MAIN();
