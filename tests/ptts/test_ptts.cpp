// Text to speech: the engine registry, the front object, and Festival run
// for real, with hostile texts, stand-in programs and failures.
#include "kalclass/ptts.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "kalclass/pwavfile.h"

namespace fs = std::filesystem;

namespace {

std::string TempPath(const std::string& tag)
{
  static std::atomic<int> counter{0};
  return (fs::temp_directory_path() /
          ("ptts_" + tag + "_" + std::to_string(getpid()) + "_" + std::to_string(counter++)))
      .string();
}

struct TempDir {
  TempDir() : path(TempPath("dir")) { fs::create_directories(path); }
  ~TempDir() { fs::remove_all(path); }
  std::string File(const std::string& name) const { return path + "/" + name; }
  std::string path;
};

std::string ReadFile(const std::string& path)
{
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

std::string WriteScript(const TempDir& dir, const std::string& name, const std::string& body)
{
  const std::string path = dir.File(name);
  std::ofstream(path) << "#!/bin/sh\n" << body;
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

// Resets the engine settings the tests change.
struct FestivalSettings {
  ~FestivalSettings()
  {
    PTextToSpeech_Festival::SetProgram("");
    PTextToSpeech_Festival::SetSynthesisTimeout(PTimeInterval(0, 120));
  }
};

// Runs one synthesis through a front object; the result of Close.
bool Synthesise(const std::string& path, const std::vector<std::string>& texts, unsigned rate = 8000)
{
  PTextToSpeech tts;
  EXPECT_TRUE(tts.SetEngine("Festival"));
  tts.SetSampleRate(rate);
  EXPECT_TRUE(tts.OpenFile(path));
  for (const auto& text : texts)
    EXPECT_TRUE(tts.Speak(text, PTextToSpeech::Default));
  return tts.Close();
}

}  // namespace

TEST(TextToSpeech, RegistryAndFrontWithoutEngine)
{
  PTextToSpeech tts;
  const PStringArray names = PTextToSpeech::GetEngineNames();
  EXPECT_NE(names.GetStringsIndex("Festival"), P_MAX_INDEX);

  EXPECT_EQ(tts.GetSampleRate(), 8000u);
  EXPECT_EQ(tts.GetVolume(), 100u);
  EXPECT_FALSE(tts.SetEngine("NoSuchEngine"));
  EXPECT_TRUE(tts.GetVoiceList().IsEmpty());
  EXPECT_FALSE(tts.OpenFile(TempPath("never.wav")));
  EXPECT_FALSE(tts.Speak("Hello"));
  EXPECT_FALSE(tts.IsOpen());
  EXPECT_FALSE(tts.Close());
  // Settings are kept without an engine and handed to the next one.
  EXPECT_TRUE(tts.SetSampleRate(16000));
  ASSERT_TRUE(tts.SetEngine("Festival"));
  EXPECT_EQ(tts.GetSampleRate(), 16000u);
  EXPECT_EQ(tts.GetVoiceList(), PStringArray{"default"});
}

TEST(TextToSpeech, FestivalRefusesSpeechWhileClosedOrStreaming)
{
  PTextToSpeech_Festival engine;
  EXPECT_FALSE(engine.IsOpen());
  EXPECT_FALSE(engine.Speak("Hello"));
  EXPECT_TRUE(engine.Close());  // nothing to finish

  EXPECT_TRUE(engine.OpenChannel(nullptr));
  EXPECT_FALSE(engine.IsOpen());
  EXPECT_FALSE(engine.Speak("Hello"));
}

TEST(TextToSpeech, CleanTextReplacesQuotesBackslashesAndLineFeeds)
{
  EXPECT_EQ(PTextToSpeech_Festival::CleanText("say \"hi\"\\there\nnow"), "say 'hi' there now");
  EXPECT_EQ(PTextToSpeech_Festival::CleanText("plain text"), "plain text");
}

// A stand-in synthesiser shows exactly what the engine hands over: the
// argument vector, and the text on standard input.
TEST(TextToSpeech, ArgumentsAndTextReachTheProgramUnchanged)
{
  FestivalSettings restore;
  TempDir dir;
  const std::string args = dir.File("args");
  const std::string input = dir.File("stdin");
  PTextToSpeech_Festival::SetProgram(WriteScript(dir, "fake2wave",
                                                 "for a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + args +
                                                     "'; done\n"
                                                     "cat > '" + input + "'\n"
                                                     "out=''; while [ $# -gt 0 ]; do [ \"$1\" = -o ] && out=$2; shift; done\n"
                                                     "printf 'RIFF' > \"$out\"\n"));

  const std::string wav = dir.File("out with space.wav");
  ASSERT_TRUE(Synthesise(wav, {"Hello", "\"world\"\\ $(touch x)\nend"}));
  EXPECT_EQ(ReadFile(args), "-F\n8000\n-otype\nriff\n-o\n" + wav + "\n");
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
    fs::remove(wav);
    EXPECT_FALSE(Synthesise(wav, {"Hello"})) << c.what;
  }
}

TEST(TextToSpeech, SynthesisThatHangsIsStopped)
{
  FestivalSettings restore;
  TempDir dir;
  PTextToSpeech_Festival::SetProgram(WriteScript(dir, "hang", "exec sleep 30\n"));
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
  const std::string saved = oldPath != nullptr ? oldPath : "";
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
  fs::current_path(dir.path);
  const std::string canary = dir.File("CANARY");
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
  fs::current_path(oldCwd);
}
