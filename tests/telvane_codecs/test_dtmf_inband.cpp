// In-band DTMF: tones in the received audio, each digit once.
#include <gtest/gtest.h>

#include <spandsp.h>

#include <atomic>
#include <memory>
#include <thread>

#include "codec_support.h"
#include "telvane/codec.h"
#include "telvane/codec_g729.h"
#include "telvane/codec_gsm.h"
#include "telvane/dtmf_inband.h"

using namespace codectest;

namespace {

const char AllDigits[] = "0123456789*#ABCD";

// spandsp's generator: each digit `onMs` long, `offMs` of silence after it.
std::vector<short> Tones(const char* digits, int onMs = 80, int offMs = 80, int level = -10) {
  dtmf_tx_state_t* tx = dtmf_tx_init(nullptr);
  dtmf_tx_set_timing(tx, onMs, offMs);
  dtmf_tx_set_level(tx, level, 0);
  dtmf_tx_put(tx, digits, -1);
  std::vector<short> pcm;
  short chunk[160];
  for (int n; (n = dtmf_tx(tx, chunk, 160)) > 0;)
    pcm.insert(pcm.end(), chunk, chunk + n);
  dtmf_tx_free(tx);
  // Silence at the end lets the last tone finish.
  pcm.resize(pcm.size() + 800, 0);
  return pcm;
}

// Fed 20 ms at a time, as a media thread would.
PString Detect(const std::vector<short>& pcm) {
  H323InBandDTMFDetector detector;
  for (size_t i = 0; i < pcm.size(); i += 160)
    detector.Process(pcm.data() + i, unsigned(std::min<size_t>(160, pcm.size() - i)));
  return detector.GetDigits();
}

std::vector<short> ThroughCodec(H323Codec* encoder, H323Codec* decoder, const std::vector<short>& pcm) {
  std::unique_ptr<H323Codec> e(encoder), d(decoder);
  return RunRoundTrip(*e, *d, pcm).decoded;
}

TEST(InBandDTMF, EveryDigitOnceInLinearAndG711Audio) {
  const std::vector<short> tones = Tones(AllDigits);
  struct {
    const char* path;
    std::vector<short> audio;
  } cases[] = {
      {"linear", tones},
      {"A-law", ThroughCodec(new H323_G711Codec(H323_G711Codec::ALaw, H323Codec::Encoder),
                             new H323_G711Codec(H323_G711Codec::ALaw, H323Codec::Decoder), tones)},
      {"mu-law", ThroughCodec(new H323_G711Codec(H323_G711Codec::MuLaw, H323Codec::Encoder),
                              new H323_G711Codec(H323_G711Codec::MuLaw, H323Codec::Decoder), tones)},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Detect(c.audio), AllDigits) << c.path;
}

TEST(InBandDTMF, ShortAndQuietTonesWithinTheStandardAreHeard) {
  // 40 ms tones with 40 ms gaps, and tones at -25 dBm0.
  EXPECT_EQ(Detect(Tones(AllDigits, 40, 40)), AllDigits);
  EXPECT_EQ(Detect(Tones("159#", 80, 80, -25)), "159#");
}

TEST(InBandDTMF, ALongToneIsOneDigit) {
  EXPECT_EQ(Detect(Tones("5", 3000, 100)), "5");
  EXPECT_EQ(Detect(Tones("55", 1500, 100)), "55");
}

TEST(InBandDTMF, SilenceAndSpeechGiveNoDigits) {
  EXPECT_EQ(Detect(std::vector<short>(8000 * 5, 0)), "");
  EXPECT_EQ(Detect(SpeechLike(10)), "");
  auto speech = FestivalSpeech(
      "Thank you for calling. For sales, press one. For support, press two. To hear these options again, "
      "press the star key, or stay on the line for an operator.");
  if (!speech)
    GTEST_SKIP() << "text2wave is not installed";
  EXPECT_EQ(Detect(*speech), "");
}

// Low-rate codecs bend the tones; how well they come through is a figure, not a promise.
TEST(InBandDTMF, FiguresThroughLowRateCodecs) {
  const std::vector<short> tones = Tones(AllDigits, 100, 100);
  PString g729 = Detect(ThroughCodec(new H323_G729Codec(true, H323Codec::Encoder),
                                     new H323_G729Codec(true, H323Codec::Decoder), tones));
  PString gsm = Detect(
      ThroughCodec(new H323_GSM0610Codec(H323Codec::Encoder), new H323_GSM0610Codec(H323Codec::Decoder), tones));
  std::printf("Through G.729: \"%s\"; through GSM: \"%s\" (sent \"%s\")\n", g729.c_str(), gsm.c_str(), AllDigits);
}

// Decoders fill lost packets with zeros: one lost packet inside a tone
// keeps it one digit, and digits 40 ms apart stay apart.
TEST(InBandDTMF, ALostPacketInsideAToneKeepsItOneDigit) {
  std::vector<short> tone = Tones("7", 400, 100);
  std::fill_n(tone.begin() + 1600, 160, short(0));
  EXPECT_EQ(Detect(tone), "7");

  tone = Tones("7", 400, 100);
  H323InBandDTMFDetector detector;
  detector.Process(tone.data(), 1600);
  detector.ProcessGap(160);
  detector.Process(tone.data() + 1760, unsigned(tone.size() - 1760));
  EXPECT_EQ(detector.GetDigits(), "7");

  EXPECT_EQ(Detect(Tones("5555", 60, 40)), "5555");
  // A longer loss ends the tone: the digit comes again when it resumes.
  tone = Tones("7", 400, 100);
  std::fill_n(tone.begin() + 1600, 480, short(0));
  EXPECT_EQ(Detect(tone), "77");
}

TEST(InBandDTMF, HandlerGetsDigitsOnTheFeedingThreadAndMayCallBackIn) {
  std::string heard;
  H323InBandDTMFDetector detector;
  detector.SetHandler([&](char digit) {
    heard += digit;
    char none;
    EXPECT_FALSE(detector.GetDigit(none));  // nothing is queued when a handler takes them
  });
  std::vector<short> tones = Tones("12#");
  detector.Process(tones.data(), unsigned(tones.size()));
  EXPECT_EQ(heard, "12#");
}

TEST(InBandDTMF, OneThreadFeedsAnotherPolls) {
  H323InBandDTMFDetector detector;
  const std::vector<short> tones = Tones(AllDigits, 60, 60);
  std::atomic<bool> fed{false};
  std::thread feeder([&] {
    for (size_t i = 0; i < tones.size(); i += 160)
      detector.Process(tones.data() + i, unsigned(std::min<size_t>(160, tones.size() - i)));
    fed = true;
  });
  std::string polled;
  for (;;) {
    bool done = fed;
    char digit;
    while (detector.GetDigit(digit))
      polled += digit;
    if (done)
      break;
    std::this_thread::yield();
  }
  feeder.join();
  EXPECT_EQ(polled, AllDigits);
}

TEST(InBandDTMFChannel, PassesTheAudioOnAndHearsItsTones) {
  MemorySink sink;
  std::string heard;
  std::vector<short> tones = Tones("*0#");
  {
    H323InBandDTMFChannel tap(&sink, false, [&](char digit) { heard += digit; });
    // A decoder writing 20 ms packets, from an odd address.
    std::vector<BYTE> bytes(tones.size() * 2 + 1);
    std::memcpy(bytes.data() + 1, tones.data(), tones.size() * 2);
    for (size_t i = 0; i < tones.size() * 2; i += 320)
      ASSERT_TRUE(tap.Write(bytes.data() + 1 + i, PINDEX(std::min<size_t>(320, tones.size() * 2 - i))));
  }
  EXPECT_EQ(heard, "*0#");
  EXPECT_EQ(sink.Samples(), tones);
  // The sink was not the tap's: it is left open.
  EXPECT_TRUE(sink.IsOpen());
}

TEST(InBandDTMFChannel, CloseReachesTheWrappedChannel) {
  auto* sink = new MemorySink;
  H323InBandDTMFChannel tap(sink, true);
  EXPECT_TRUE(sink->IsOpen());
  tap.Close();
  short samples[160] = {};
  EXPECT_FALSE(tap.Write(samples, sizeof(samples)));
}

// As the stack hooks it in: the tap between a decoder and the application's channel.
TEST(InBandDTMFChannel, BehindADecoderTheCallersTonesAreHeard) {
  std::vector<short> tones = Tones("0123456789*#");
  MemorySink application;
  std::string heard;
  H323_G711Codec encoder(H323_G711Codec::MuLaw, H323Codec::Encoder);
  H323_G711Codec decoder(H323_G711Codec::MuLaw, H323Codec::Decoder);
  decoder.AttachChannel(new H323InBandDTMFChannel(&application, false, [&](char d) { heard += d; }), true);
  encoder.AttachChannel(new MemorySource(tones), true);
  BYTE buffer[RTP_DataFrame::MaxPacketSize];
  RTP_DataFrame frame;
  for (unsigned length = sizeof(buffer); encoder.Read(buffer, length, frame); length = sizeof(buffer)) {
    unsigned written;
    ASSERT_TRUE(decoder.Write(buffer, length, frame, written));
  }
  EXPECT_EQ(heard, "0123456789*#");
  EXPECT_EQ(application.bytes.size(), tones.size() / 160 * 320);
}

}  // namespace
