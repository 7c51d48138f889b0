// The cost of a 20 ms packet (30 ms for G.723.1) through each codec and
// through the in-band DTMF detector, as the media threads run them, and of
// a caller's string of digits taken in by a connection.
// "per_frame" is the time for one codec frame (G.711: a millisecond, G.729:
// 10 ms, GSM: 20 ms, G.723.1: 30 ms); "streams_per_core" is how many such
// directions of calls one core keeps up with in real time (shown as a rate:
// seconds of audio per second).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "telvane/codec_g7231.h"
#include "telvane/codec_g729.h"
#include "telvane/codec_gsm.h"
#include "telvane/dtmf_inband.h"
#include "telvane/endpoint.h"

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

// G.723.1 frames of both rates, round and round.
class LoopFrames : public PChannel {
 public:
  bool Read(void* buf, PINDEX len) override {
    BYTE* out = static_cast<BYTE*>(buf);
    for (PINDEX i = 0; i < len; i++) {
      const PINDEX frameLength = frameNumber % 2 == 0 ? 24 : 20;
      out[i] = offset == 0 ? BYTE(frameNumber % 2) : BYTE(offset * 7);
      if (++offset == frameLength) {
        offset = 0;
        frameNumber++;
      }
    }
    lastReadCount = len;
    return true;
  }
  bool IsOpen() const override { return true; }

 private:
  PINDEX offset = 0;
  unsigned frameNumber = 0;
};

class NullSink : public PChannel {
 public:
  bool Write(const void*, PINDEX len) override {
    lastWriteCount = len;
    return true;
  }
  bool IsOpen() const override { return true; }
};

void SetRate(benchmark::State& state, const H323Codec& codec) {
  const auto& audio = static_cast<const H323AudioCodec&>(codec);
  state.counters["per_frame"] = benchmark::Counter(
      audio.GetFramesInPacket(), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["streams_per_core"] = benchmark::Counter(
      double(state.iterations()) * audio.GetPacketSamples() / 8000, benchmark::Counter::kIsRate);
}

PChannel* SourceFor(const H323Codec& codec) {
  if (codec.IsRawDataChannelNative())
    return new LoopFrames;
  return new LoopSource;
}

template <class Make>
void Encode(benchmark::State& state, Make make) {
  std::unique_ptr<H323Codec> codec(make(H323Codec::Encoder));
  codec->AttachChannel(SourceFor(*codec), true);
  BYTE buffer[RTP_DataFrame::MaxPacketSize];
  RTP_DataFrame frame;
  for (auto _ : state) {
    unsigned length = sizeof(buffer);
    codec->Read(buffer, length, frame);
    benchmark::DoNotOptimize(buffer);
  }
  SetRate(state, *codec);
}

template <class Make>
void Decode(benchmark::State& state, Make make) {
  // Real packets to decode: a second's worth, made by the encoder.
  std::unique_ptr<H323Codec> encoder(make(H323Codec::Encoder)), decoder(make(H323Codec::Decoder));
  encoder->AttachChannel(SourceFor(*encoder), true);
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
  SetRate(state, *decoder);
}

H323Codec* PCMU(H323Codec::Direction d) { return new H323_G711Codec(H323_G711Codec::MuLaw, d, 20); }
H323Codec* PCMA(H323Codec::Direction d) { return new H323_G711Codec(H323_G711Codec::ALaw, d, 20); }
H323Codec* G729(H323Codec::Direction d) { return new H323_G729Codec(true, d, 2); }
H323Codec* GSM(H323Codec::Direction d) { return new H323_GSM0610Codec(d, 1); }
H323Codec* G7231(H323Codec::Direction d) { return new H323_G7231Codec(d, 1); }

void BM_G711uLawEncode(benchmark::State& state) { Encode(state, PCMU); }
void BM_G711uLawDecode(benchmark::State& state) { Decode(state, PCMU); }
void BM_G711ALawEncode(benchmark::State& state) { Encode(state, PCMA); }
void BM_G711ALawDecode(benchmark::State& state) { Decode(state, PCMA); }
void BM_G729Encode(benchmark::State& state) { Encode(state, G729); }
void BM_G729Decode(benchmark::State& state) { Decode(state, G729); }
void BM_GSMEncode(benchmark::State& state) { Encode(state, GSM); }
void BM_GSMDecode(benchmark::State& state) { Decode(state, GSM); }
// Frames passed through, no coding.
void BM_G7231Encode(benchmark::State& state) { Encode(state, G7231); }
void BM_G7231Decode(benchmark::State& state) { Decode(state, G7231); }

void BM_InBandDTMF(benchmark::State& state) {
  H323InBandDTMFDetector detector;
  const auto& pcm = Sound();
  size_t offset = 0;
  for (auto _ : state) {
    detector.Process(pcm.data() + offset, PacketSamples);
    offset = (offset + PacketSamples) % (pcm.size() - PacketSamples);
  }
  state.counters["streams_per_core"] =
      benchmark::Counter(double(state.iterations()) * PacketSamples / 8000, benchmark::Counter::kIsRate);
}

// What a decoder's raw channel costs once it listens for tones: the
// detector and the copy into aligned samples, on top of the channel below.
void BM_InBandDTMFChannel(benchmark::State& state) {
  NullSink sink;
  H323InBandDTMFChannel channel(&sink, false);
  const auto& pcm = Sound();
  size_t offset = 0;
  for (auto _ : state) {
    channel.Write(pcm.data() + offset, PacketSamples * 2);
    offset = (offset + PacketSamples) % (pcm.size() - PacketSamples);
  }
  state.counters["streams_per_core"] =
      benchmark::Counter(double(state.iterations()) * PacketSamples / 8000, benchmark::Counter::kIsRate);
}

// A string of digits as a caller may put in one H.245 message, up to the
// largest; "per_digit" stays flat where each digit costs the same.
void BM_CallerDigitString(benchmark::State& state) {
  H323EndPoint endpoint;
  H323Connection connection(endpoint, 1);
  const PString digits(std::string(size_t(state.range(0)), '5'));
  for (auto _ : state)
    connection.OnUserInputString(digits);
  state.counters["per_digit"] = benchmark::Counter(double(state.iterations()) * double(state.range(0)),
                                                   benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_G711uLawEncode);
BENCHMARK(BM_G711uLawDecode);
BENCHMARK(BM_G711ALawEncode);
BENCHMARK(BM_G711ALawDecode);
BENCHMARK(BM_G729Encode);
BENCHMARK(BM_G729Decode);
BENCHMARK(BM_GSMEncode);
BENCHMARK(BM_GSMDecode);
BENCHMARK(BM_G7231Encode);
BENCHMARK(BM_G7231Decode);
BENCHMARK(BM_InBandDTMF);
BENCHMARK(BM_InBandDTMFChannel);
BENCHMARK(BM_CallerDigitString)->Arg(1000)->Arg(8000)->Arg(60000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
