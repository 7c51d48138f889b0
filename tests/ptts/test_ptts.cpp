// Text to speech: the engine registry, the front object, and Festival run
// for real, with hostile texts, stand-in programs and failures.
#include "kalclass/ptts.h"

#include <gtest/gtest.h>

#include "kalclass/pwavfile.h"
#include "ptts_fixture.h"

using namespace ptts_test;

TEST(TextToSpeech, RegistryAndFrontWithoutEngine)
{
  PTextToSpeech tts;
  const PStringArray names = PTextToSpeech::GetEngineNames();
  EXPECT_NE(names.GetStringsIndex("Festival"), P_MAX_INDEX);

  // No engine is set yet, so these values come from the front object's own settings.
  EXPECT_EQ(tts.GetSampleRate(), 8000u);
  EXPECT_EQ(tts.GetVolume(), 100u);
  // An unknown name must leave the front without an engine. The checks that follow depend on this,
  // since each call has nothing to pass its work to and must fail quietly instead of crashing.
  EXPECT_FALSE(tts.SetEngine("NoSuchEngine"));
  EXPECT_TRUE(tts.GetVoiceList().IsEmpty());
  // TempPath only makes up a name and creates nothing, so there is no file to clean up here.
  EXPECT_FALSE(tts.OpenFile(TempPath("never.wav")));
  EXPECT_FALSE(tts.Speak("Hello"));
  EXPECT_FALSE(tts.IsOpen());
  // The front reports failure when it has no engine to close, while an engine that was never
  // opened returns true from its own Close, as the next test shows.
  EXPECT_FALSE(tts.Close());
  // Settings are kept without an engine and handed to the next one.
  EXPECT_TRUE(tts.SetSampleRate(16000));
  ASSERT_TRUE(tts.SetEngine("Festival"));
  EXPECT_EQ(tts.GetSampleRate(), 16000u);
  EXPECT_EQ(tts.GetVoiceList(), PTextToSpeech_Festival::GetInstalledVoices());
}

TEST(TextToSpeech, FestivalRefusesSpeechWhileClosedOrStreaming)
{
  PTextToSpeech_Festival engine;
  EXPECT_FALSE(engine.IsOpen());
  EXPECT_FALSE(engine.Speak("Hello"));
  EXPECT_TRUE(engine.Close());  // nothing to finish

  // Opening a channel succeeds, yet the engine still does not count as open and refuses text. Only
  // the return value accepts the channel.
  EXPECT_TRUE(engine.OpenChannel(nullptr));
  EXPECT_FALSE(engine.IsOpen());
  EXPECT_FALSE(engine.Speak("Hello"));
}

TEST(TextToSpeech, CleanTextReplacesQuotesBackslashesAndLineFeeds)
{
  // Each replaced character becomes exactly one other: a double quote turns into a single quote, a
  // backslash or line feed into a space. So "hi"\there gives 'hi' there, and the length stays the
  // same.
  EXPECT_EQ(PTextToSpeech_Festival::CleanText("say \"hi\"\\there\nnow"), "say 'hi' there now");
  EXPECT_EQ(PTextToSpeech_Festival::CleanText("plain text"), "plain text");
}

// A stand-in synthesiser shows exactly what the engine hands over: the
// argument vector, and the text on standard input.
TEST(TextToSpeech, ArgumentsAndTextReachTheProgramUnchanged)
{
  // Declared before the directory, so it is destroyed after it. The settings are put back on every
  // way out, including a failed ASSERT.
  FestivalSettings restore;
  TempDir dir;
  // No voice installed: Festival's own default speaks, and none is asked for.
  PTextToSpeech_Festival::SetVoiceDirectories(PStringArray{MakeVoices(dir, {})});
  const std::string args = dir.File("args");
  const std::string input = dir.File("stdin");
  // The arguments are logged first because the later loop shifts them away while looking for the
  // file after -o. The program must write that file itself, or the synthesis would count as
  // failed.
  PTextToSpeech_Festival::SetProgram(WriteScript(dir, "fake2wave",
                                                 "for a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + args +
                                                     "'; done\n"
                                                     "cat > '" + input + "'\n"
                                                     "out=''; while [ $# -gt 0 ]; do [ \"$1\" = -o ] && out=$2; shift; done\n"
                                                     "printf 'RIFF' > \"$out\"\n"));

  // The spaces in the name show that the path travels as one argument and is not split.
  const std::string wav = dir.File("out with space.wav");
  ASSERT_TRUE(Synthesise(wav, {"Hello", "\"world\"\\ $(touch x)\nend"}));
  EXPECT_EQ(ReadFile(args), "-F\n8000\n-otype\nriff\n-o\n" + wav + "\n");
  // The two texts are joined by one space and ended with a line feed. The backslash becomes a
  // space beside the one already there, hence two spaces before the dollar sign, and the inner
  // line feed becomes a space before "end".
  EXPECT_EQ(ReadFile(input), "Hello 'world'  $(touch x) end\n");
  EXPECT_FALSE(fs::exists("x"));
}

// Every failure of the program is a failed synthesis.
TEST(TextToSpeech, FailedSynthesisIsReportedAsFailure)
{
  FestivalSettings restore;
  TempDir dir;
  struct Case {
    const char* what;
    std::string program;
  } cases[] = {
      {"missing program", dir.File("no-such-program")},
      {"non-zero exit", WriteScript(dir, "fails", "cat > /dev/null\nexit 3\n")},
      {"no file written", WriteScript(dir, "silent", "cat > /dev/null\nexit 0\n")},
      {"killed by a signal", WriteScript(dir, "crash", "kill -9 $$\n")},
  };
  for (const auto& c : cases) {
    PTextToSpeech_Festival::SetProgram(c.program);
    const std::string wav = dir.File("out.wav");
    // A file left from an earlier round would hide the case where the program writes nothing.
    // Removing a file that does not exist is no error.
    fs::remove(wav);
    // Synthesise also expects OpenFile and Speak to succeed, so even a missing program may show up
    // only in the result of Close.
    EXPECT_FALSE(Synthesise(wav, {"Hello"})) << c.what;
  }
}

TEST(TextToSpeech, SynthesisThatHangsIsStopped)
{
  FestivalSettings restore;
  TempDir dir;
  // With exec the sleep takes over the shell's process, so stopping the program stops the sleep
  // too and leaves no child behind.
  PTextToSpeech_Festival::SetProgram(WriteScript(dir, "hang", "exec sleep 30\n"));
  // The single argument is in milliseconds, so the limit is 0.3 seconds. The 5000 ms checked below
  // leaves room for a slow machine but is far short of the 30 second sleep.
  PTextToSpeech_Festival::SetSynthesisTimeout(PTimeInterval(300));
  const PTimeInterval start = PTimer::Tick();
  EXPECT_FALSE(Synthesise(dir.File("out.wav"), {"Hello"}));
  EXPECT_LT((PTimer::Tick() - start).GetMilliSeconds(), 5000);
}

TEST(TextToSpeech, ProgramIsFoundOnThePath)
{
  FestivalSettings restore;
  TempDir dir;
  const std::string fake = WriteScript(dir, "text2wave", "exit 0\n");
  const char* oldPath = std::getenv("PATH");
  // Copied into a string because setenv may invalidate the pointer that getenv returned.
  const std::string saved = oldPath != nullptr ? oldPath : "";
  // A relative entry and an empty one come first and must not end the search. The temporary
  // directory stands before /usr/bin, so a text2wave installed there cannot be found instead.
  setenv("PATH", ("relative/dir::" + dir.path + ":/usr/bin").c_str(), 1);
  EXPECT_EQ(PTextToSpeech_Festival::FindProgram(), fake);
  setenv("PATH", saved.c_str(), 1);
}

// Real Festival: a sentence becomes a 16-bit mono 8 kHz WAV of a plausible
// length.
TEST(TextToSpeech, FestivalSynthesisesASentenceAt8000Hz)
{
  ASSERT_FALSE(PTextToSpeech_Festival::FindProgram().IsEmpty()) << "text2wave is not installed";
  TempDir dir;
  const std::string wav = dir.File("sentence.wav");
  ASSERT_TRUE(Synthesise(wav, {"Welcome to the voice response system.", "Please enter your number."}));

  PWAVFile file(wav, PFile::ReadOnly);
  ASSERT_TRUE(file.IsValid());
  EXPECT_EQ(file.GetFormat(), PWAVFile::WAVFormatPCM);
  EXPECT_EQ(file.GetSampleRate(), 8000);
  EXPECT_EQ(file.GetChannels(), 1);
  EXPECT_EQ(file.GetSampleSize(), 16);
  // 8000 samples a second of 2 bytes on one channel make 16000 bytes a second, so the limits are
  // 24000 and 240000 bytes of sound.
  const double seconds = double(file.GetDataLength()) / 16000.0;
  EXPECT_GT(seconds, 1.5);
  EXPECT_LT(seconds, 15.0);
}

// Texts that a shell would have run as commands are only spoken.
TEST(TextToSpeech, HostileTextsAreSpokenNotRun)
{
  ASSERT_FALSE(PTextToSpeech_Festival::FindProgram().IsEmpty()) << "text2wave is not installed";
  TempDir dir;
  const fs::path oldCwd = fs::current_path();
  // The texts name CANARY without a path, so a command that ran here would create it where the
  // check looks.
  fs::current_path(dir.path);
  const std::string canary = dir.File("CANARY");
  // The fourth text imitates an option: had it been taken as one, the rate check below would see
  // 16000. The last is shaped like a Lisp expression, the form of Festival's own commands.
  const char* texts[] = {
      "one; touch CANARY; two",
      "three $(touch CANARY) four",
      "five `touch CANARY` six",
      "-F 16000 seven eight",
      "(touch \"CANARY\") nine ten",
  };
  for (const char* text : texts) {
    const std::string wav = dir.File("hostile.wav");
    fs::remove(wav);
    EXPECT_TRUE(Synthesise(wav, {text})) << text;
    PWAVFile file(wav, PFile::ReadOnly);
    EXPECT_TRUE(file.IsValid()) << text;
    EXPECT_EQ(file.GetSampleRate(), 8000) << text;
    EXPECT_GT(file.GetDataLength(), 16000 / 2) << text;  // more than half a second of speech
    EXPECT_FALSE(fs::exists(canary)) << text;
  }
  // Must come before the directory is removed, or later tests would run in a deleted working
  // directory. The loop uses EXPECT rather than ASSERT so that this line is always reached after a
  // failed check.
  fs::current_path(oldCwd);
}

// The voices installed are the directories Festival would find; the HTS
// voice is the default when it is there, a voice not installed is traced
// and replaced by the default, and the voice reaches the program.
TEST(TextToSpeech, VoicesAreChosenAmongThoseInstalled)
{
  FestivalSettings restore;
  TempDir dir;
  PTextToSpeech_Festival::SetVoiceDirectories(PStringArray{
      MakeVoices(dir, {"english/kal_diphone", "us/cmu_us_slt_arctic_hts", "us/bad.name", "us/(quit)"})});
  // Two of the four directories are left out for the characters in their names, since a name
  // becomes part of the expression (voice_NAME) passed to the program. The order does not follow
  // the language directories, as "english" would come before "us".
  EXPECT_EQ(PTextToSpeech_Festival::GetInstalledVoices(), (PStringArray{"cmu_us_slt_arctic_hts", "kal_diphone"}));
  EXPECT_EQ(PTextToSpeech_Festival::DefaultVoice(), "cmu_us_slt_arctic_hts");

  const std::string counter = dir.File("runs");
  PTextToSpeech_Festival::SetProgram(CountingProgram(dir, counter));
  const struct {
    const char* asked;
    bool known;
    const char* voice;
  } cases[] = {
      {"", true, "cmu_us_slt_arctic_hts"},
      {"default", true, "cmu_us_slt_arctic_hts"},
      {"kal_diphone", true, "kal_diphone"},
      {"nosuch_voice", false, "cmu_us_slt_arctic_hts"},
      {"(quit)", false, "cmu_us_slt_arctic_hts"},
  };
  for (const auto& c : cases) {
    // A new capture for each case, so that a message from an earlier voice cannot satisfy this
    // one.
    TraceLines trace(1);
    PTextToSpeech tts;
    ASSERT_TRUE(tts.SetEngine("Festival"));
    // A refused voice returns false but still changes the setting to the default, and the
    // synthesis below must then succeed with it.
    EXPECT_EQ(tts.SetVoice(c.asked), c.known) << c.asked;
    EXPECT_EQ(tts.GetVoice(), c.voice) << c.asked;
    // Comparing two booleans checks both directions: the message appears for an unknown voice and
    // is absent for a known one.
    EXPECT_EQ(trace.Contains("Voice \"" + std::string(c.asked) + "\" is not installed"), !c.known) << c.asked;
    const std::string wav = dir.File("voice.wav");
    ASSERT_TRUE(tts.OpenFile(wav));
    ASSERT_TRUE(tts.Speak("Hello"));
    ASSERT_TRUE(tts.Close());
    // The program writes RIFF, its -eval argument, a bar and its input. For kal_diphone that is
    // RIFF(voice_kal_diphone)|Hello and a line feed.
    EXPECT_EQ(ReadFile(wav), "RIFF(voice_" + std::string(c.voice) + ")|Hello\n") << c.asked;
  }

  // Without the HTS voice, Festival's own default speaks: none is asked for.
  TempDir other;
  // A second directory is needed because MakeVoices adds to what is there, and the HTS voice would
  // remain in the first.
  PTextToSpeech_Festival::SetVoiceDirectories(PStringArray{MakeVoices(other, {"english/kal_diphone"})});
  EXPECT_EQ(PTextToSpeech_Festival::DefaultVoice(), "");
  const std::string wav = dir.File("plain.wav");
  ASSERT_TRUE(Synthesise(wav, {"Hello"}));
  EXPECT_EQ(ReadFile(wav), "RIFF|Hello\n");
}

// Real Festival: the setup installs the HTS voice, which speaks by default
// and sounds other than the diphone voice.
TEST(TextToSpeech, FestivalSpeaksWithTheInstalledVoices)
{
  ASSERT_FALSE(PTextToSpeech_Festival::FindProgram().IsEmpty()) << "text2wave is not installed";
  ASSERT_EQ(PTextToSpeech_Festival::DefaultVoice(), PTextToSpeech_Festival::PreferredVoice)
      << "festvox-us-slt-hts is not installed";
  TempDir dir;
  std::vector<std::string> heard;
  for (const char* voice : {"", "kal_diphone"}) {
    PTextToSpeech tts;
    ASSERT_TRUE(tts.SetEngine("Festival"));
    ASSERT_TRUE(tts.SetVoice(voice));
    const std::string wav = dir.File("voice.wav");
    ASSERT_TRUE(tts.OpenFile(wav));
    ASSERT_TRUE(tts.Speak("Please enter your account number."));
    ASSERT_TRUE(tts.Close()) << voice;
    PWAVFile file(wav, PFile::ReadOnly);
    ASSERT_TRUE(file.IsValid()) << voice;
    EXPECT_EQ(file.GetSampleRate(), 8000) << voice;
    EXPECT_GT(file.GetDataLength(), 16000) << voice;
    // Both rounds write the same file name, so the bytes are kept before the next round replaces
    // them.
    heard.push_back(ReadFile(wav));
  }
  EXPECT_NE(heard[0], heard[1]);
}

// One synthesis takes at most MaxSpeechText bytes of words; beyond that
// nothing is synthesised (the report: 1.25 MB held the synthesiser for two
// minutes) and an error is traced.
TEST(TextToSpeech, TextBeyondTheBoundIsRefusedWithoutRunningTheSynthesiser)
{
  FestivalSettings restore;
  TempDir dir;
  const std::string counter = dir.File("runs");
  PTextToSpeech_Festival::SetProgram(CountingProgram(dir, counter));
  const size_t max = PTextToSpeech::MaxSpeechText;
  using Pieces = std::vector<std::pair<std::string, PTextToSpeech::TextType>>;
  // The bound applies to the words after expansion. Were it 1000, 200 sevens would become 200
  // times "seven" plus 199 spaces, 1199 bytes. The two halves with their space come to one byte
  // over only while the bound is even; an odd one would make them fit exactly.
  const struct {
    const char* what;
    Pieces pieces;
    bool spoken;
  } cases[] = {
      {"exactly the bound", {{std::string(max, 'a'), PTextToSpeech::Default}}, true},
      {"one byte more", {{std::string(max + 1, 'a'), PTextToSpeech::Default}}, false},
      {"two texts and the space between", {{std::string(max / 2, 'a'), PTextToSpeech::Default},
                                           {std::string(max / 2, 'b'), PTextToSpeech::Default}}, false},
      {"digits whose words are longer", {{std::string(max / 5, '7'), PTextToSpeech::Digits}}, false},
      {"the report's 1.25 MB", {{std::string(1250000, 'x'), PTextToSpeech::Default}}, false},
  };
  for (const auto& c : cases) {
    TraceLines trace(1);
    // The counter file grows over all cases, so only the difference matters. Before the first run
    // it does not exist, and Runs then gives 0.
    const size_t before = Runs(counter);
    PTextToSpeech tts;
    ASSERT_TRUE(tts.SetEngine("Festival"));
    const std::string wav = dir.File("long.wav");
    ASSERT_TRUE(tts.OpenFile(wav));
    // Speak stands on the left of the && below, so every piece is still offered after one has been
    // refused.
    bool accepted = true;
    for (const auto& piece : c.pieces)
      accepted = tts.Speak(piece.first, piece.second) && accepted;
    EXPECT_EQ(accepted, c.spoken) << c.what;
    // A refused text makes the whole synthesis fail: Close returns false and, as the next check
    // shows, the program is not started even for the pieces that fitted.
    EXPECT_EQ(tts.Close(), c.spoken) << c.what;
    EXPECT_EQ(Runs(counter), before + (c.spoken ? 1 : 0)) << c.what;
    EXPECT_EQ(trace.Contains("Text to speak is too long"), !c.spoken) << c.what;
    EXPECT_FALSE(tts.IsOpen()) << c.what;
  }
}

// Real Festival: a value spoken in its class sounds exactly as its words
// written out, and the digits are not read as a number.
TEST(TextToSpeech, SayAsClassesSoundAsTheirWords)
{
  ASSERT_FALSE(PTextToSpeech_Festival::FindProgram().IsEmpty()) << "text2wave is not installed";
  TempDir dir;
  // Returns only the sound data, without the WAV header, so that two results can be compared byte
  // by byte.
  auto speech = [&](const std::string& text, PTextToSpeech::TextType type) {
    PTextToSpeech tts;
    EXPECT_TRUE(tts.SetEngine("Festival"));
    const std::string wav = dir.File("class.wav");
    EXPECT_TRUE(tts.OpenFile(wav));
    EXPECT_TRUE(tts.Speak(text, type));
    EXPECT_TRUE(tts.Close()) << text;
    PWAVFile file(wav, PFile::ReadOnly);
    std::string samples(size_t(file.GetDataLength()), '\0');
    PINDEX count = 0;
    EXPECT_TRUE(file.Read(samples.data(), PINDEX(samples.size()))) << text;
    // The buffer is cut to the bytes really read, so a short read does not leave zeros that would
    // pass for silence.
    count = file.GetLastReadCount();
    samples.resize(size_t(count));
    return samples;
  };
  using T = PTextToSpeech;
  // The commas in the phone row matter, since they are part of the text that is synthesised:
  // 2125551234 is grouped as 212, 555 and 1234. The date is year, month, day, with the year spoken
  // in pairs, 20 and 26.
  const struct {
    T::TextType type;
    const char* text;
    const char* words;
  } cases[] = {
      {T::Digits, "5551234", "five five five one two three four"},
      {T::IPAddress, "127.0.0.1", "one two seven dot zero dot zero dot one"},
      {T::Phone, "2125551234", "two one two, five five five, one two three four"},
      {T::Number, "1234", "one thousand two hundred thirty four"},
      {T::Currency, "USD12.50", "twelve dollars and fifty cents"},
      {T::Date, "20261222", "December twenty second, twenty twenty six"},
      {T::Time, "3:15 pm", "three fifteen P M"},
      {T::Duration, "PT1H30M", "one hour and thirty minutes"},
  };
  for (const auto& c : cases) {
    const std::string heard = speech(c.text, c.type);
    EXPECT_GT(heard.size(), 8000u) << c.text;  // a quarter of a second and more
    // Written with == inside EXPECT_TRUE so that a failure prints the message and not the raw
    // samples. It relies on Festival giving identical sound for identical text.
    EXPECT_TRUE(heard == speech(c.words, T::Default)) << c.text << " is not heard as \"" << c.words << "\"";
  }
  const std::string asNumber = speech("5551234", T::Default);
  // The same string in two classes must differ, which shows that the class takes effect and is not
  // dropped on the way.
  EXPECT_FALSE(asNumber == speech("5551234", T::Digits));
}
