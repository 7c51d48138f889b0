// G.729, GSM 06.10 and G.723.1 between raw channels and RTP payloads.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <random>

#include "codec_support.h"
#include "telvane/codec_g7231.h"
#include "telvane/codec_g729.h"
#include "telvane/codec_gsm.h"

using namespace codectest;

namespace {

// One row per codec and packet size; each parameterised test below runs once for each row. frames,
// frameSamples and frameBytes must agree with what make builds, since the expected packet sizes
// are products of them: G729x6 is 6 * 80 = 480 samples in a payload of 6 * 10 = 60 bytes.
struct CodecCase {
  const char* name;
  std::function<H323AudioCodec*(H323Codec::Direction, unsigned frames)> make;
  unsigned frames;
  unsigned frameSamples;
  unsigned frameBytes;
  // Measured: G.729 0.86 on the vowels and 0.79 on speech, GSM 0.98 on both.
  double minCorrelation;
};

// The caller owns the codec returned. With true this is the G.729A variant, as FramedCodecNames
// checks.
H323AudioCodec* MakeG729(H323Codec::Direction d, unsigned frames) { return new H323_G729Codec(true, d, frames); }
H323AudioCodec* MakeGSM(H323Codec::Direction d, unsigned frames) { return new H323_GSM0610Codec(d, frames); }

// Each threshold sits below the measured figure, so small changes in a codec library do not fail
// the test. The packet sizes vary because a codec must keep its state across the frames of one
// packet as well as from packet to packet.
const CodecCase Cases[] = {
    {"G729x1", MakeG729, 1, 80, 10, 0.7}, {"G729x2", MakeG729, 2, 80, 10, 0.7}, {"G729x6", MakeG729, 6, 80, 10, 0.7},
    {"GSMx1", MakeGSM, 1, 160, 33, 0.9},  {"GSMx3", MakeGSM, 3, 160, 33, 0.9},
};

class FramedCodecTest : public ::testing::TestWithParam<CodecCase> {
 protected:
  // Makes a fresh encoder and decoder for every run, so no state from an earlier signal colours
  // the result. Both are destroyed on return; only the RoundTrip survives.
  RoundTrip Run(const std::vector<short>& pcm) {
    const CodecCase& c = GetParam();
    std::unique_ptr<H323AudioCodec> encoder(c.make(H323Codec::Encoder, c.frames));
    std::unique_ptr<H323AudioCodec> decoder(c.make(H323Codec::Decoder, c.frames));
    return RunRoundTrip(*encoder, *decoder, pcm);
  }

  void ExpectHeard(const std::vector<short>& pcm, const char* signal) {
    RoundTrip trip = Run(pcm);
    // The encoder drops an unfinished last packet, so up to one packet may be missing. The
    // subtraction is unsigned: pcm has to be at least one packet long, or the bound wraps round to
    // a huge number.
    ASSERT_GE(trip.decoded.size(), pcm.size() - GetParam().frames * GetParam().frameSamples);
    Alignment a = Align(pcm, trip.decoded);
    std::printf("%s %s: correlation %.3f at a delay of %u samples\n", GetParam().name, signal, a.correlation, a.delay);
    EXPECT_GT(a.correlation, GetParam().minCorrelation) << signal;
    // 200 samples are 25 ms at 8000 Hz. A good correlation at a longer delay would mean that audio
    // is held back somewhere.
    EXPECT_LT(a.delay, 200u) << signal;
  }
};

TEST_P(FramedCodecTest, PacketsHoldWholeFramesAndAdvanceByTheirSamples) {
  const CodecCase& c = GetParam();
  std::unique_ptr<H323AudioCodec> encoder(c.make(H323Codec::Encoder, c.frames));
  const unsigned packetSamples = c.frames * c.frameSamples;
  EXPECT_EQ(encoder->GetPacketSamples(), packetSamples);
  // The raw side is 16-bit PCM and its buffer is counted in bytes, hence two for each sample.
  EXPECT_EQ(encoder->GetRawBufferSize(), packetSamples * 2);
  EXPECT_FALSE(encoder->IsRawDataChannelNative());

  // Ten packets and a bit: the unfinished packet at the end is not sent.
  RoundTrip trip = Run(SpeechLike(double(packetSamples * 10 + c.frameSamples / 2) / 8000));
  // For GSMx3 the input is 480 * 10 + 80 = 4880 samples: ten packets take 4800 and the last 80,
  // half a frame, stay behind. The half frame also leaves room for rounding when the length is
  // turned into seconds.
  ASSERT_EQ(trip.payloadLengths.size(), 10u);
  for (size_t i = 0; i < trip.payloadLengths.size(); i++) {
    EXPECT_EQ(trip.payloadLengths[i], c.frames * c.frameBytes) << i;
    EXPECT_EQ(trip.decodedSamples[i], packetSamples) << i;
  }
  EXPECT_EQ(trip.decoded.size(), size_t(packetSamples) * 10);

  // The frames a channel agrees on replace the default.
  encoder->SetFramesInPacket(c.frames + 1);
  EXPECT_EQ(encoder->GetPacketSamples(), (c.frames + 1) * c.frameSamples);
}

TEST_P(FramedCodecTest, SpeechLikeSoundIsHeard) { ExpectHeard(SpeechLike(3), "vowels"); }

TEST_P(FramedCodecTest, FestivalSpeechIsHeard) {
  auto speech = FestivalSpeech("Please enter your account number, followed by the pound key.");
  // GTEST_SKIP returns from the test, so the result is dereferenced only when there is speech.
  if (!speech)
    GTEST_SKIP() << "text2wave is not installed";
  ExpectHeard(*speech, "speech");
}

// The names become part of the test names, so they must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Codecs, FramedCodecTest, ::testing::ValuesIn(Cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FramedCodecNames, MatchTheCapabilities) {
  EXPECT_EQ(H323_G729Codec(true, H323Codec::Decoder).GetMediaFormat(), "G.729A");
  EXPECT_EQ(H323_G729Codec(false, H323Codec::Decoder).GetMediaFormat(), "G.729");
  EXPECT_EQ(H323_GSM0610Codec(H323Codec::Decoder).GetMediaFormat(), "GSM-06.10");
  // Both defaults come to 160 samples, 20 ms a packet: two G.729 frames of 80 or one GSM frame of
  // 160.
  EXPECT_EQ(H323_G729Codec(true, H323Codec::Encoder).GetFramesInPacket(), 2u);
  EXPECT_EQ(H323_GSM0610Codec(H323Codec::Encoder).GetFramesInPacket(), 1u);
}

// What a decoder makes of payloads of each length: the samples written, or
// nothing for a payload that is no whole frames.
struct PayloadCase {
  const char* codec;
  unsigned length;
  // Whether the payload is consumed. Write returns true either way; a skipped payload shows only
  // in a written count of 0. An empty payload counts as taken and yields no samples.
  bool taken;
  unsigned samples;
};

TEST(FramedCodecPayloads, LengthsThatAreNoWholeFramesAreSkipped) {
  // A G.729 payload is 10-byte frames with at most one 2-byte comfort noise frame at the end,
  // which also lasts 80 samples: 12 bytes are 10 + 2 and give 160, while 23 leave 3 over and are
  // skipped whole. GSM has 33-byte frames only, so 99 bytes give 3 * 160 = 480.
  const PayloadCase cases[] = {
      {"G.729", 0, true, 0},      {"G.729", 1, false, 0},   {"G.729", 9, false, 0},  {"G.729", 10, true, 80},
      {"G.729", 11, false, 0},    {"G.729", 2, true, 80},   {"G.729", 12, true, 160}, {"G.729", 23, false, 0},
      {"G.729", 200, true, 1600}, {"GSM", 0, true, 0},      {"GSM", 1, false, 0},    {"GSM", 32, false, 0},
      {"GSM", 33, true, 160},     {"GSM", 34, false, 0},    {"GSM", 99, true, 480},
  };
  // A fixed seed gives the same bytes on every run. The generator is shared by the cases, so
  // adding one changes the bytes of those after it.
  std::mt19937 random(7);
  for (const auto& c : cases) {
    std::unique_ptr<H323AudioCodec> decoder;
    if (std::string(c.codec) == "GSM")
      decoder.reset(new H323_GSM0610Codec(H323Codec::Decoder));
    else
      decoder.reset(new H323_G729Codec(true, H323Codec::Decoder));
    MemorySink sink;
    decoder->AttachChannel(&sink, false);
    std::vector<BYTE> payload(c.length);
    for (auto& b : payload)
      b = BYTE(random());
    // Preset to a nonzero value so that a skipped payload passes only if Write itself sets the
    // count to 0.
    unsigned written = 99;
    EXPECT_TRUE(decoder->Write(payload.data(), c.length, RTP_DataFrame(), written)) << c.codec << " " << c.length;
    EXPECT_EQ(written, c.taken ? c.length : 0u) << c.codec << " " << c.length;
    EXPECT_EQ(decoder->GetLastSamples(), c.samples) << c.codec << " " << c.length;
    EXPECT_EQ(sink.bytes.size(), c.samples * 2u) << c.codec << " " << c.length;
    // The sink is declared after the decoder and is destroyed first, so the decoder has to let go
    // of it here.
    decoder->DetachChannel();
  }
}

// Whatever arrives, decoders keep going and write only what the length says.
TEST(FramedCodecPayloads, RandomPayloadsDecodeWithinBounds) {
  std::mt19937 random(11);
  // The same two decoders take all 3000 payloads, so whatever state a bad one leaves behind is
  // carried into the next.
  H323_G729Codec g729(true, H323Codec::Decoder);
  H323_GSM0610Codec gsm(H323Codec::Decoder);
  MemorySink sink;
  g729.AttachChannel(&sink, false);
  gsm.AttachChannel(&sink, false);
  std::vector<BYTE> payload;
  for (int i = 0; i < 3000; i++) {
    payload.resize(random() % 400);
    for (auto& b : payload)
      b = BYTE(random());
    unsigned written;
    ASSERT_TRUE(g729.Write(payload.data(), unsigned(payload.size()), RTP_DataFrame(), written));
    // The extra frame allows for the 2-byte one at the end: 12 bytes give 12 / 10 + 1 = 2 frames,
    // 160 samples.
    ASSERT_LE(g729.GetLastSamples(), (payload.size() / 10 + 1) * 80);
    ASSERT_TRUE(gsm.Write(payload.data(), unsigned(payload.size()), RTP_DataFrame(), written));
    // The division comes first and rounds down: 65 bytes hold one whole frame, so at most 160
    // samples.
    ASSERT_LE(gsm.GetLastSamples(), payload.size() / 33 * 160);
  }
  g729.DetachChannel();
  gsm.DetachChannel();
}

// ---------------------------------------------------------------- G.723.1

std::vector<BYTE> Frame(BYTE first, unsigned length) {
  // The filler depends on the length, 0x58 for 24 bytes and 0x54 for 20, so a comparison shows
  // frames that were mixed up or cut in the wrong place. The length must be at least 1, as the
  // first byte is then overwritten; its low two bits tell the codec the kind of frame, and so its
  // size.
  std::vector<BYTE> frame(length, BYTE(0x40 + length));
  frame[0] = first;
  return frame;
}

std::vector<BYTE> Join(const std::vector<std::vector<BYTE>>& frames) {
  std::vector<BYTE> all;
  for (const auto& f : frames)
    all.insert(all.end(), f.begin(), f.end());
  return all;
}

// One frame of each kind: 6.3k, 5.3k, silence descriptor, untransmitted.
const std::vector<std::vector<BYTE>> EveryKind = {Frame(0x00, 24), Frame(0x01, 20), Frame(0x02, 4), Frame(0x03, 1)};

// Collects the trace output for as long as it lives. The trace level and the capture are global,
// so two of these must not overlap, and the lambda holds this, so the object must not be copied or
// moved.
struct Traces {
  Traces() : oldLevel(PTrace::GetLevel()) {
    PTrace::SetLevel(2);
    PTrace::SetCapture([this](unsigned, const PString& line) {
      std::lock_guard<std::mutex> lock(mutex);
      text += line.str() + "\n";
    });
  }
  ~Traces() {
    // The capture goes first: it writes to members that are about to be destroyed.
    PTrace::SetCapture(nullptr);
    PTrace::SetLevel(oldLevel);
  }
  bool Contains(const std::string& s) {
    std::lock_guard<std::mutex> lock(mutex);
    return text.find(s) != std::string::npos;
  }
  std::mutex mutex;
  std::string text;
  unsigned oldLevel;
};

TEST(G7231Codec, PassesEncodedFramesAt240SamplesEach) {
  for (unsigned frames : {1u, 2u, 4u}) {
    H323_G7231Codec codec(H323Codec::Encoder, frames);
    EXPECT_TRUE(codec.IsRawDataChannelNative());
    EXPECT_EQ(codec.GetMediaFormat(), "G.723.1");
    EXPECT_EQ(codec.GetPacketSamples(), 240u * frames);
    // The raw side carries encoded frames, not PCM, so the buffer allows 24 bytes a frame, the
    // size of the largest kind: 4 frames are 960 samples but only 96 bytes.
    EXPECT_EQ(codec.GetRawBufferSize(), 24u * frames);
  }
}

TEST(G7231Codec, EncoderReadsFrameByFrameAndSendsThemUnchanged) {
  // Two rounds of every kind, then a frame more that the source ends in.
  std::vector<std::vector<BYTE>> source = EveryKind;
  source.insert(source.end(), EveryKind.begin(), EveryKind.end());
  // An untransmitted frame adds no bytes but still uses up a place in its packet. With three to a
  // packet, the second is untransmitted, 6.3k, 5.3k and carries just the last two. The silence
  // descriptor and untransmitted frame that remain do not fill a third packet, so they are read
  // but never sent.
  struct {
    unsigned frames;
    std::vector<std::vector<BYTE>> packets;
  } cases[] = {
      // Untransmitted frames are not sent: their packet is empty.
      {1, {EveryKind[0], EveryKind[1], EveryKind[2], {}, EveryKind[0], EveryKind[1], EveryKind[2], {}}},
      {2, {Join({EveryKind[0], EveryKind[1]}), EveryKind[2], Join({EveryKind[0], EveryKind[1]}), EveryKind[2]}},
      {3, {Join({EveryKind[0], EveryKind[1], EveryKind[2]}), Join({EveryKind[0], EveryKind[1]})}},
  };
  for (const auto& c : cases) {
    H323_G7231Codec codec(H323Codec::Encoder, c.frames);
    // The codec owns the channel; this pointer is kept to look at its reads and is good only while
    // the codec lives.
    auto* channel = new MemorySource(Join(source));
    codec.AttachChannel(channel, true);
    std::vector<std::vector<BYTE>> packets;
    BYTE buffer[RTP_DataFrame::MaxPacketSize];
    RTP_DataFrame frame;
    for (;;) {
      // Goes in as the room in the buffer and comes back as the bytes read, so it is set again for
      // each packet.
      unsigned length = sizeof(buffer);
      if (!codec.Read(buffer, length, frame))
        break;
      packets.emplace_back(buffer, buffer + length);
    }
    EXPECT_EQ(packets, c.packets) << c.frames << " frames in a packet";
    // A first byte, then the rest of the frame it announces: no read goes past a frame.
    std::vector<PINDEX> expectedReads;
    // One round of the four kinds reads 1, 23, 1, 19, 1, 3, 1. The untransmitted frame is its
    // first byte alone, so no second read follows it.
    for (const auto& f : source) {
      expectedReads.push_back(1);
      if (f.size() > 1)
        expectedReads.push_back(f.size() - 1);
    }
    EXPECT_EQ(channel->reads, expectedReads) << c.frames << " frames in a packet";
  }
}

TEST(G7231Codec, DecoderWritesEachFrameOfAPayload) {
  H323_G7231Codec codec(H323Codec::Decoder);
  MemorySink sink;
  codec.AttachChannel(&sink, false);
  std::vector<BYTE> payload = Join(EveryKind);
  unsigned written = 0;
  ASSERT_TRUE(codec.Write(payload.data(), unsigned(payload.size()), RTP_DataFrame(), written));
  EXPECT_EQ(written, payload.size());
  // The untransmitted frame counts too: it carries no sound but still stands for 240 samples of
  // time.
  EXPECT_EQ(codec.GetLastSamples(), 4u * 240);
  EXPECT_EQ(sink.writes, EveryKind);
  codec.DetachChannel();
}

TEST(G7231Codec, FrameCutShortIsDroppedWithATrace) {
  const std::vector<BYTE> whole = EveryKind[0];
  struct {
    const char* name;
    std::vector<BYTE> payload;
    size_t framesWritten;
  } cases[] = {
      {"6.3k frame of 10 bytes", std::vector<BYTE>(whole.begin(), whole.begin() + 10), 0},
      {"5.3k frame of 1 byte after a whole one", Join({whole, {0x01}}), 1},
      {"silence descriptor of 3 bytes after two", Join({whole, EveryKind[2], {0x02, 0, 0}}), 2},
      {"6.3k frame one byte short", std::vector<BYTE>(whole.begin(), whole.end() - 1), 0},
  };
  for (const auto& c : cases) {
    // New for each case, so a trace left by an earlier one cannot satisfy the check.
    Traces traces;
    H323_G7231Codec codec(H323Codec::Decoder);
    MemorySink sink;
    codec.AttachChannel(&sink, false);
    // A copy of exactly the payload's size, so that a read past it is caught by sanitizers.
    std::unique_ptr<BYTE[]> payload(new BYTE[c.payload.size()]);
    std::memcpy(payload.get(), c.payload.data(), c.payload.size());
    unsigned written = 0;
    EXPECT_TRUE(codec.Write(payload.get(), unsigned(c.payload.size()), RTP_DataFrame(), written)) << c.name;
    EXPECT_EQ(sink.writes.size(), c.framesWritten) << c.name;
    EXPECT_EQ(codec.GetLastSamples(), 240 * c.framesWritten) << c.name;
    // Bytes of the cut frame are not counted as written. Write still returns true, so one bad
    // packet does not end the channel.
    EXPECT_LT(written, c.payload.size()) << c.name;
    EXPECT_TRUE(traces.Contains("dropped")) << c.name;
    codec.DetachChannel();
  }
}

TEST(G7231Codec, GapsAreFilledWithSilenceDescriptors) {
  H323_G7231Codec codec(H323Codec::Decoder);
  MemorySink sink;
  codec.AttachChannel(&sink, false);
  ASSERT_TRUE(codec.WriteSilence(720));
  const std::vector<BYTE> silence = {0x02, 0x00, 0x00, 0x00};
  // 720 samples are three frames of 240, each filled by a 4-byte descriptor in a write of its own.
  EXPECT_EQ(sink.writes, std::vector<std::vector<BYTE>>(3, silence));
  EXPECT_EQ(codec.GetLastSamples(), 720u);
  codec.DetachChannel();
}

TEST(G7231Codec, ClosedCodecStopsReadingAndWriting) {
  H323_G7231Codec encoder(H323Codec::Encoder), decoder(H323Codec::Decoder);
  // Both codecs own open channels, and the source still has frames to give, so the failures below
  // can come only from Close.
  encoder.AttachChannel(new MemorySource(Join(EveryKind)), true);
  decoder.AttachChannel(new MemorySink, true);
  encoder.Close();
  decoder.Close();
  BYTE buffer[64];
  unsigned length = sizeof(buffer), written;
  RTP_DataFrame frame;
  EXPECT_FALSE(encoder.Read(buffer, length, frame));
  EXPECT_FALSE(decoder.Write(EveryKind[0].data(), 24, frame, written));
}

}  // namespace
