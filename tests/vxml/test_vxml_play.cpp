// The play queue and the audio channels, heard through the codec harness.
#include <algorithm>
#include <filesystem>
#include <fstream>

#include "vxml_fixture.h"

using namespace vxmltest;
namespace fs = std::filesystem;

// Where `pattern` starts in `heard`, or npos.
size_t CodecHarnessFind(const std::vector<int16_t>& heard, const std::vector<int16_t>& pattern)
{
  auto it = std::search(heard.begin(), heard.end(), pattern.begin(), pattern.end());
  return it == heard.end() ? CodecHarness::npos : size_t(it - heard.begin());
}

class PlayTest : public VXMLTest {
 protected:
  // A session that is open but has no document: only what is queued plays,
  // and the audio never ends by itself.
  std::unique_ptr<PVXMLSession> session = nullptr;
  void SetUp() override
  {
    VXMLTest::SetUp();
    session = MakeSession();
    // Held, the session never starts a step, so it never finishes.
    session->HoldExecution("", 0, 0, 0);
  }
};

TEST_F(PlayTest, InitialSilenceThenPromptsInOrderPacedInRealTime)
{
  const std::string first = Prompt("first.wav", 1, 5);
  const std::string second = Prompt("Second.WAV", 2, 3);
  session->PlayFile(first);
  session->PlayFile(second);
  EXPECT_TRUE(session->IsPlaying());

  CodecHarness codec(*session);
  const PTimeInterval start = PTimer::Tick();
  ASSERT_EQ(codec.Run(40), 40u);
  const int64_t elapsed = (PTimer::Tick() - start).GetMilliSeconds();

  // 20 frames of silence, then the first prompt; the read that finds it
  // exhausted sends one frame of silence, the second prompt starts at the
  // frame after that.
  EXPECT_EQ(codec.SilenceFrom(0), InitialSilence);
  EXPECT_EQ(codec.Find(Pattern(1, 5 * SamplesPerFrame)), InitialSilence);
  EXPECT_EQ(codec.SilenceFrom(InitialSilence + 5 * SamplesPerFrame), SamplesPerFrame);
  EXPECT_EQ(codec.Find(Pattern(2, 3 * SamplesPerFrame)), InitialSilence + 6 * SamplesPerFrame);
  EXPECT_EQ(codec.SilenceFrom(InitialSilence + 9 * SamplesPerFrame), 11 * SamplesPerFrame);
  EXPECT_FALSE(session->IsPlaying());
  // The channel paces itself: 40 frames of 30 ms take at least 39 frame times.
  EXPECT_GE(elapsed, 39 * 30 - 5);
}

TEST_F(PlayTest, RepeatsAndPausesAfterEachPlaying)
{
  TraceCapture traces(3);
  const std::string prompt = Prompt("rep.wav", 3, 2);
  session->PlayFile(prompt, 2, 500);
  session->PlaySilence(300);
  session->PlayFile(Prompt("after.wav", 4, 1));

  CodecHarness codec(*session);
  ASSERT_TRUE(codec.RunUntil([&] { return codec.Find(Pattern(4, SamplesPerFrame)) != CodecHarness::npos; }, 200));

  const auto pattern = Pattern(3, 2 * SamplesPerFrame);
  const size_t firstPlay = codec.Find(pattern);
  ASSERT_EQ(firstPlay, InitialSilence);
  // The read that finds the item exhausted sends the first frame of the
  // pause: 500 ms are 17 frames of 30 ms.
  const size_t pause = 17 * SamplesPerFrame;
  const size_t secondPlay = codec.Find(pattern, firstPlay + 1);
  EXPECT_EQ(secondPlay, firstPlay + pattern.size() + pause);
  // The silence item plays nothing and is followed by its own pause.
  const size_t last = codec.Find(Pattern(4, SamplesPerFrame));
  EXPECT_EQ(last, secondPlay + pattern.size() + pause + 10 * SamplesPerFrame);
  EXPECT_TRUE(traces.Contains("PVXML\tFinished playing 0 bytes"));
  EXPECT_TRUE(traces.Contains("PVXML\tDelaying for 500"));
}

TEST_F(PlayTest, RawFilesPlayByteForByteAndShortReadsArePadded)
{
  // Not a .wav name: every byte is audio, a header would be heard too.
  std::vector<int16_t> raw = Pattern(5, 300);
  {
    std::ofstream file(dir->File("greeting.raw"), std::ios::binary);
    file.write(reinterpret_cast<const char*>(raw.data()), std::streamsize(raw.size() * 2));
  }
  session->PlayFile(dir->File("greeting.raw"));
  CodecHarness codec(*session);
  codec.Run(24);
  EXPECT_EQ(codec.Find(raw), InitialSilence);
  // 300 samples: one frame and 60 samples, the rest of that frame is zeros,
  // then the frame that ends the item and an idle one.
  EXPECT_EQ(codec.SilenceFrom(InitialSilence + 300), 2 * SamplesPerFrame - 300 + 2 * SamplesPerFrame);
}

TEST_F(PlayTest, DataItemsPlayTheirBytes)
{
  const auto samples = Pattern(6, 480);
  PBYTEArray data(reinterpret_cast<const BYTE*>(samples.data()), samples.size() * 2);
  session->PlayData(data);
  CodecHarness codec(*session);
  codec.Run(23);
  EXPECT_EQ(codec.Find(samples), InitialSilence);
}

TEST_F(PlayTest, FlushStopsAPromptAtTheNextFrame)
{
  session->PlayFile(Prompt("long.wav", 7, 100));
  session->PlayFile(Prompt("queued.wav", 8, 2));
  const std::string temp = Prompt("tts_temp.wav", 9, 2);
  session->PlayFile(temp, 1, 0, true);
  session->PlaySilence(1000);

  CodecHarness codec(*session);
  codec.Run(25);
  session->GetOutgoingChannel()->FlushQueue();
  EXPECT_FALSE(session->IsPlaying());
  codec.Run(5);

  const auto& heard = codec.Samples();
  ASSERT_EQ(heard.size(), 30 * SamplesPerFrame);
  for (size_t i = InitialSilence; i < 25 * SamplesPerFrame; ++i)
    ASSERT_NE(heard[i], 0) << i;
  EXPECT_EQ(codec.SilenceFrom(25 * SamplesPerFrame), 5 * SamplesPerFrame);
  EXPECT_EQ(codec.Find(Pattern(8, SamplesPerFrame)), CodecHarness::npos);
  // A temporary file goes with its flushed item.
  EXPECT_FALSE(fs::exists(temp));
  EXPECT_TRUE(fs::exists(dir->File("queued.wav")));
}

TEST_F(PlayTest, TemporaryFilesAreDeletedAfterPlaying)
{
  const std::string temp = Prompt("tts_played.wav", 10, 2);
  const std::string kept = Prompt("kept.wav", 11, 1);
  session->PlayFile(temp, 1, 0, true);
  session->PlayFile(kept);
  CodecHarness codec(*session);
  codec.Run(26);
  EXPECT_NE(codec.Find(Pattern(10, 2 * SamplesPerFrame)), CodecHarness::npos);
  EXPECT_FALSE(fs::exists(temp));
  EXPECT_TRUE(fs::exists(kept));
}

TEST_F(PlayTest, UnplayableFilesAreRefusedWithTraces)
{
  TraceCapture traces(3);
  struct Case {
    const char* name;
    std::vector<uint8_t> data;
    int format, channels, rate, bits;
    const char* trace1;
    const char* trace2;
  } cases[] = {
      {"8bit.wav", std::vector<uint8_t>(800, 0x80), 1, 1, 8000, 8,
       "is not a 16 Bit, Mono, 8000 Hz (8Khz) PCM wav file", "It is 8 bits, mono 8000 Hz"},
      {"stereo.wav", std::vector<uint8_t>(800, 1), 1, 2, 8000, 16,
       "is not a 16 Bit, Mono, 8000 Hz (8Khz) PCM wav file", "It is 16 bits, stereo 8000 Hz"},
      {"11k.wav", std::vector<uint8_t>(800, 1), 1, 1, 11025, 16,
       "is not a 16 Bit, Mono, 8000 Hz (8Khz) PCM wav file", "It is 16 bits, mono 11025 Hz"},
      {"alaw.wav", std::vector<uint8_t>(800, 1), 6, 1, 8000, 8, "is not a PCM format wav file", "It is format 6"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(WriteWAV(dir->File(c.name), c.data, c.format, c.channels, c.rate, c.bits));
    session->PlayFile(dir->File(c.name));
  }
  dir->Write("text.wav", "this is not a wave file at all, just some text");
  session->PlayFile(dir->File("text.wav"));
  session->PlayFile(dir->File("missing.wav"));
  session->PlayFile(dir->File("missing.raw"));
  session->PlayFile(Prompt("good.wav", 12, 1));

  CodecHarness codec(*session);
  codec.Run(30);
  for (const auto& c : cases) {
    EXPECT_TRUE(traces.Contains(dir->File(c.name) + " " + c.trace1)) << c.name;
    EXPECT_TRUE(traces.Contains(c.trace2)) << c.name;
  }
  EXPECT_TRUE(traces.Contains(dir->File("text.wav") + " wav file header invalid"));
  EXPECT_TRUE(traces.Contains("PVXML\tCannot open file \"" + dir->File("missing.wav") + "\""));
  EXPECT_TRUE(traces.Contains("PVXML\tCannot open file \"" + dir->File("missing.raw") + "\""));
  // Every refused item finishes at once: the good one plays one frame after
  // each of the seven before it.
  EXPECT_EQ(codec.Find(Pattern(12, SamplesPerFrame)), InitialSilence + 7 * SamplesPerFrame);
}

TEST_F(PlayTest, ReadsOfOddSizes)
{
  session->PlayFile(Prompt("odd.wav", 13, 4));
  // Every read starts a frame as long as itself.
  CodecHarness small(*session, true, 160);
  small.Run(20 + 12);
  EXPECT_EQ(small.Find(Pattern(13, 4 * SamplesPerFrame)), 20u * 80);

  std::vector<uint8_t> huge(PVXMLOutgoingChannel::MaxFrameSize + 2);
  EXPECT_FALSE(session->Read(huge.data(), PINDEX(huge.size())));
  EXPECT_EQ(session->GetErrorCode(PChannel::LastReadError), PChannel::BadParameter);
  // And the session still plays afterwards.
  EXPECT_TRUE(session->Read(huge.data(), 480));
}

TEST_F(PlayTest, EndOfSessionEndsTheAudio)
{
  session = MakeSession();
  ASSERT_TRUE(session->LoadVXML(Doc("<form><block/></form>")));
  CodecHarness codec(*session);
  EXPECT_LT(codec.Run(100), 100u);
  EXPECT_TRUE(codec.Ended());
  EXPECT_TRUE(session->IsFinished());
  // The audio stays ended.
  BYTE frame[480];
  EXPECT_FALSE(session->Read(frame, sizeof(frame)));
}

TEST_F(PlayTest, ClosedSessionRefusesReadsAndWrites)
{
  BYTE frame[480] = {};
  EXPECT_TRUE(session->Read(frame, sizeof(frame)));
  EXPECT_TRUE(session->Write(frame, sizeof(frame)));
  EXPECT_TRUE(session->Close());
  EXPECT_FALSE(session->Read(frame, sizeof(frame)));
  EXPECT_FALSE(session->Write(frame, sizeof(frame)));
  // It may be opened again.
  EXPECT_TRUE(session->Open(true));
  EXPECT_TRUE(session->Read(frame, sizeof(frame)));
}

TEST_F(PlayTest, RecordingStartsEndsAndRestarts)
{
  TraceCapture traces(3);
  CodecHarness codec(*session);
  // Not recording: audio is taken and dropped.
  EXPECT_TRUE(codec.WriteSilenceFrames(2));
  EXPECT_FALSE(session->IsRecording());

  const std::string first = dir->File("first.wav");
  const std::string second = dir->File("second.wav");
  ASSERT_TRUE(session->StartRecording(first));
  EXPECT_TRUE(session->IsRecording());
  const auto samples = Pattern(14, 3 * SamplesPerFrame);
  for (size_t f = 0; f < 3; ++f)
    ASSERT_TRUE(codec.WriteFrame(samples.data() + f * SamplesPerFrame, 480));
  // A second start closes the first file with its lengths in the header.
  ASSERT_TRUE(session->StartRecording(second));
  std::vector<int16_t> recorded;
  int rate = 0, channels = 0, bits = 0;
  ASSERT_TRUE(ReadPCMWAV(first, recorded, &rate, &channels, &bits));
  EXPECT_EQ(recorded, samples);
  EXPECT_EQ(rate, 8000);
  EXPECT_EQ(channels, 1);
  EXPECT_EQ(bits, 16);
  PWAVFile check(first, PFile::ReadOnly);
  EXPECT_EQ(check.GetDataLength(), off_t(samples.size() * 2));

  ASSERT_TRUE(codec.WriteFrame(samples.data(), 480));
  EXPECT_TRUE(session->EndRecording());
  EXPECT_FALSE(session->IsRecording());
  ASSERT_TRUE(ReadPCMWAV(second, recorded));
  EXPECT_EQ(recorded.size(), SamplesPerFrame);

  // An unwritable place: refused, and audio goes on being dropped.
  EXPECT_FALSE(session->StartRecording(dir->File("no/such/dir/rec.wav")));
  EXPECT_TRUE(traces.Contains("PVXML\tCannot create record file "));
  EXPECT_TRUE(codec.WriteSilenceFrames(1));
  EXPECT_TRUE(session->EndRecording());
  EXPECT_FALSE(session->IsRecording());
}

// Driven by a media clock: what it takes, frame by frame. A frame not made
// yet (the feeder works on a thread of its own) is asked for again, as the
// clock would at its next deadline; the silence it sends meanwhile is not
// the session's.
PChannel::DrivenResult TakeFrame(PChannel& channel, std::vector<int16_t>& heard, PINDEX bytes = 480)
{
  int16_t frame[512];
  for (int tries = 0; tries < 5000; ++tries) {
    const PChannel::DrivenResult result = channel.ReadDriven(frame, bytes);
    if (result == PChannel::DrivenDone)
      heard.insert(heard.end(), frame, frame + bytes / 2);
    if (result != PChannel::DrivenNoFrame)
      return result;
    usleep(1000);
  }
  return PChannel::DrivenNoFrame;
}

TEST_F(PlayTest, DrivenTheSessionGivesTheFramesItWouldPlayPaced)
{
  session->PlayFile(Prompt("first.wav", 1, 5));
  session->PlayFile(Prompt("second.wav", 2, 3));
  ASSERT_TRUE(session->StartDriven(true));

  std::vector<int16_t> heard;
  for (size_t f = 0; f < 20 + 5; ++f)
    ASSERT_EQ(TakeFrame(*session, heard), PChannel::DrivenDone) << f;
  // The frame after the first prompt is the silence of its end, as paced.
  ASSERT_EQ(TakeFrame(*session, heard), PChannel::DrivenDone);
  for (size_t f = 0; f < 3; ++f)
    ASSERT_EQ(TakeFrame(*session, heard), PChannel::DrivenDone) << f;

  EXPECT_EQ(std::count(heard.begin(), heard.begin() + InitialSilence, 0), long(InitialSilence));
  EXPECT_EQ(CodecHarnessFind(heard, Pattern(1, 5 * SamplesPerFrame)), InitialSilence);
  EXPECT_EQ(CodecHarnessFind(heard, Pattern(2, 3 * SamplesPerFrame)), InitialSilence + 6 * SamplesPerFrame);
}

// A clock that asks far more often than the frame rate, so that its reads
// overlap the feeder's work on every frame: not one frame of the prompt may
// go missing or come twice.
TEST_F(PlayTest, DrivenAPromptLosesNoFrameToAClockAskingAtAnyMoment)
{
  constexpr size_t Frames = 300;
  session->PlayFile(Prompt("long.wav", 5, Frames));
  ASSERT_TRUE(session->StartDriven(true));
  std::vector<int16_t> heard;
  int16_t frame[240];
  for (long asks = 0; heard.size() < (20 + Frames) * SamplesPerFrame && asks < 200000000; ++asks) {
    const PChannel::DrivenResult result = session->ReadDriven(frame, 480);
    ASSERT_NE(result, PChannel::DrivenEnded);
    if (result == PChannel::DrivenDone)
      heard.insert(heard.end(), frame, frame + 240);
  }
  ASSERT_EQ(heard.size(), (20 + Frames) * SamplesPerFrame);
  const std::vector<int16_t> prompt(heard.begin() + InitialSilence, heard.end());
  EXPECT_EQ(prompt, Pattern(5, Frames * SamplesPerFrame));
}

TEST_F(PlayTest, DrivenAFlushDropsTheFramesMadeAhead)
{
  session->PlayFile(Prompt("long.wav", 7, 100));
  ASSERT_TRUE(session->StartDriven(true));
  std::vector<int16_t> heard;
  for (size_t f = 0; f < 25; ++f)
    ASSERT_EQ(TakeFrame(*session, heard), PChannel::DrivenDone);
  // Let the feeder fill its ring up ahead of the reader.
  usleep(50000);
  session->GetOutgoingChannel()->FlushQueue();
  EXPECT_FALSE(session->IsPlaying());

  // Nothing of the prompt after the flush: only the clock's silence (no frame).
  int16_t frame[240];
  for (int i = 0; i < 20; ++i) {
    const PChannel::DrivenResult result = session->ReadDriven(frame, 480);
    ASSERT_NE(result, PChannel::DrivenEnded);
    if (result == PChannel::DrivenDone) {
      EXPECT_EQ(std::count(frame, frame + 240, 0), 240) << i;
    }
    usleep(2000);
  }
  // And what is queued next is heard.
  session->PlayFile(Prompt("next.wav", 8, 2));
  std::vector<int16_t> after;
  for (size_t f = 0; f < 2; ++f)
    ASSERT_EQ(TakeFrame(*session, after), PChannel::DrivenDone);
  EXPECT_EQ(CodecHarnessFind(after, Pattern(8, 2 * SamplesPerFrame)), 0u);
}

TEST_F(PlayTest, DrivenRecordingKeepsEveryFrameTakenWhileItRuns)
{
  ASSERT_TRUE(session->StartDriven(false));
  const auto samples = Pattern(14, 4 * SamplesPerFrame);
  // Not recording: taken at once and dropped.
  EXPECT_EQ(session->WriteDriven(samples.data(), 480), PChannel::DrivenDone);

  const std::string file = dir->File("driven.wav");
  ASSERT_TRUE(session->StartRecording(file));
  for (size_t f = 0; f < 4; ++f)
    ASSERT_EQ(session->WriteDriven(samples.data() + f * SamplesPerFrame, 480), PChannel::DrivenDone);
  // Ending the recording writes what the feeder had not written yet.
  ASSERT_TRUE(session->EndRecording());
  EXPECT_EQ(session->WriteDriven(samples.data(), 480), PChannel::DrivenDone);
  std::vector<int16_t> recorded;
  ASSERT_TRUE(ReadPCMWAV(file, recorded));
  EXPECT_EQ(recorded, samples);

  session->Close();
  EXPECT_EQ(session->WriteDriven(samples.data(), 480), PChannel::DrivenEnded);
  EXPECT_EQ(session->ReadDriven(const_cast<int16_t*>(samples.data()), 480), PChannel::DrivenEnded);
}

class G7231Test : public VXMLTest {};

TEST_F(G7231Test, PromptsUseTheCodecFileAndFramesFollowTheirLengths)
{
  TraceCapture traces(3);
  auto session = MakeSession(false);
  session->HoldExecution("", 0, 0, 0);
  // A 6.3k frame, a 5.3k frame, a silence descriptor, as coded.
  std::vector<std::vector<uint8_t>> frames = {std::vector<uint8_t>(24, 0x10), std::vector<uint8_t>(20, 0x21),
                                              {0x22, 0x33, 0x44, 0x55}};
  frames[0][0] = 0x00;
  frames[1][0] = 0x01;
  frames[2][0] = 0x02;
  ASSERT_TRUE(WriteG7231WAV(dir->File("menu_g7231.wav"), frames, 0x111));
  ASSERT_TRUE(WriteG7231WAV(dir->File("other_g7231.wav"), frames, 0x42));
  ASSERT_TRUE(WritePCMWAV(dir->File("pcm_g7231.wav"), Pattern(1, 240)));
  ASSERT_TRUE(WritePCMWAV(dir->File("plain.wav"), Pattern(1, 240)));

  session->PlayFile(dir->File("menu.wav"));
  session->PlayFile(dir->File("other.wav"));
  session->PlayFile(dir->File("pcm.wav"));
  session->PlayFile(dir->File("plain_g7231.wav"));  // only the PCM plain.wav exists
  CodecHarness codec(*session, false);
  codec.Run(32);

  // Silence descriptors, the three frames of each file with the frame that
  // ends it, then only silence: the refused files finish at once.
  const auto& heard = codec.Frames();
  ASSERT_EQ(heard.size(), 32u);
  const std::vector<uint8_t> silence = {0x02, 0x00, 0x00, 0x00};
  for (size_t i = 0; i < heard.size(); ++i) {
    if (i >= 20 && i < 23)
      EXPECT_EQ(heard[i], frames[i - 20]) << i;
    else if (i >= 24 && i < 27)
      EXPECT_EQ(heard[i], frames[i - 24]) << i;
    else
      EXPECT_EQ(heard[i], silence) << i;
  }
  EXPECT_TRUE(traces.Contains("pcm_g7231.wav is not a G.723.1 format wav file"));
}

TEST_F(G7231Test, RecordingKeepsWholeFramesAndDropsShortOnes)
{
  auto session = MakeSession(false);
  CodecHarness codec(*session, false);
  const std::string path = dir->File("rec.wav");
  ASSERT_TRUE(session->StartRecording(path));
  EXPECT_TRUE(fs::exists(dir->File("rec_g7231.wav")));

  std::vector<uint8_t> frame(24, 0x55);
  frame[0] = 0x00;
  ASSERT_TRUE(codec.WriteFrame(frame.data(), 24));
  // Announces 24 bytes, hands over 10: nothing beyond them is read.
  ASSERT_TRUE(codec.WriteFrame(frame.data(), 10));
  ASSERT_TRUE(session->EndRecording());

  PWAVFile file(dir->File("rec_g7231.wav"), PFile::ReadOnly);
  ASSERT_TRUE(file.IsValid());
  EXPECT_EQ(file.GetFormat(), PWAVFile::WAVFormatMSG7231);
  EXPECT_EQ(file.GetDataLength(), 24);
}

// A derived session that ends the call from inside its end-of-session hook,
// which runs within the codec's read.
class ClosingSession : public PVXMLSession {
 public:
  using PVXMLSession::PVXMLSession;
  void OnEndSession() override { Close(); }
};

TEST_F(VXMLTest, CloseFromInsideTheReadIsSafe)
{
  auto closing = std::make_unique<ClosingSession>(RecordingEngine::MakeFront(), true);
  ASSERT_TRUE(closing->Open(true));
  ASSERT_TRUE(closing->LoadVXML(Doc("<form><block>bye</block></form>")));
  CodecHarness codec(*closing);
  codec.StartThreads();
  WithWatchdog(PTimeInterval(0, 20), "close from the reader", [&] {
    while (!closing->IsFinished())
      PThread::Sleep(PTimeInterval(10));
    PThread::Sleep(PTimeInterval(100));
  });
  codec.StopThreads();
  BYTE frame[480];
  EXPECT_FALSE(closing->Read(frame, sizeof(frame)));
  EXPECT_FALSE(closing->Write(frame, sizeof(frame)));
  closing.reset();
}
