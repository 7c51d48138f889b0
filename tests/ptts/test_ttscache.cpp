// The speech cache, through front objects as calls use them, with a
// stand-in synthesiser that counts its runs: what is synthesised once is
// taken from the cache, the bounds push the least recently used out,
// callers at once share a synthesis, and what is kept survives a restart.
#include "kalclass/ttscache.h"

#include <gtest/gtest.h>

#include <thread>

#include "ptts_fixture.h"

using namespace ptts_test;

namespace {

class SpeechCacheTest : public ::testing::Test {
 protected:
  void SetUp() override
  {
    PTextToSpeech_Festival::SetVoiceDirectories(
        PStringArray{MakeVoices(dir, {"english/kal_diphone", "us/cmu_us_slt_arctic_hts"})});
    PTextToSpeech_Festival::SetProgram(CountingProgram(dir, counter));
  }

  // One call's synthesis into `target`; the result of Close.
  bool Say(const std::shared_ptr<PSpeechCache>& cache, const std::string& target, const std::string& text,
           PTextToSpeech::TextType type = PTextToSpeech::Default, const std::string& voice = "")
  {
    PTextToSpeech tts;
    EXPECT_TRUE(tts.SetEngine("Festival"));
    tts.SetCache(cache);
    tts.SetVoice(voice);
    EXPECT_TRUE(tts.OpenFile(target));
    EXPECT_TRUE(tts.Speak(text, type));
    return tts.Close();
  }

  // The files the cache keeps.
  size_t Kept() const
  {
    size_t files = 0;
    for (const auto& entry : fs::directory_iterator(cacheDir))
      files += entry.path().extension() == ".wav" ? 1 : 0;
    return files;
  }

  FestivalSettings restore;
  TempDir dir;
  std::string counter = dir.File("runs");
  std::string cacheDir = dir.File("tts-cache");
  std::string target = dir.File("tts_1.wav");
};

}  // namespace

TEST_F(SpeechCacheTest, SecondCallSynthesisesNothing)
{
  auto cache = std::make_shared<PSpeechCache>(cacheDir);
  ASSERT_TRUE(cache->IsUsable());
  EXPECT_EQ(fs::status(cacheDir).permissions() & fs::perms::all, fs::perms::owner_all);

  ASSERT_TRUE(Say(cache, target, "Welcome to the demonstration."));
  EXPECT_EQ(Runs(counter), 1u);
  const std::string first = ReadFile(target);
  EXPECT_EQ(first, "RIFF(voice_cmu_us_slt_arctic_hts)|Welcome to the demonstration.\n");

  // The play queue removes its file after playing; the next call's file
  // holds something else until it is filled.
  fs::remove(target);
  ASSERT_TRUE(Say(cache, target, "Welcome to the demonstration."));
  std::ofstream(dir.File("tts_2.wav")) << std::string(1000, 'x');
  ASSERT_TRUE(Say(cache, dir.File("tts_2.wav"), "Welcome to the demonstration."));
  EXPECT_EQ(Runs(counter), 1u);
  EXPECT_EQ(ReadFile(target), first);
  EXPECT_EQ(ReadFile(dir.File("tts_2.wav")), first);

  // Another text, class or voice is another synthesis.
  const struct {
    const char* text;
    PTextToSpeech::TextType type;
    const char* voice;
  } others[] = {
      {"Goodbye.", PTextToSpeech::Default, ""},
      {"5551234", PTextToSpeech::Digits, ""},
      {"5551234", PTextToSpeech::Number, ""},
      {"Welcome to the demonstration.", PTextToSpeech::Default, "kal_diphone"},
  };
  size_t runs = 1;
  for (const auto& other : others) {
    ASSERT_TRUE(Say(cache, target, other.text, other.type, other.voice));
    EXPECT_EQ(Runs(counter), ++runs) << other.text;
    ASSERT_TRUE(Say(cache, target, other.text, other.type, other.voice));
    EXPECT_EQ(Runs(counter), runs) << other.text;
  }
  EXPECT_EQ(ReadFile(target), "RIFF(voice_kal_diphone)|Welcome to the demonstration.\n");
  const PSpeechCache::Statistics statistics = cache->GetStatistics();
  EXPECT_EQ(statistics.syntheses, 5u);
  EXPECT_EQ(statistics.hits, 6u);
  EXPECT_EQ(statistics.files, 5);
  EXPECT_EQ(Kept(), 5u);
}

TEST_F(SpeechCacheTest, BoundsPushTheLeastRecentlyUsedOut)
{
  {
    auto cache = std::make_shared<PSpeechCache>(cacheDir, 2, 1 << 20);
    ASSERT_TRUE(Say(cache, target, "one"));
    ASSERT_TRUE(Say(cache, target, "two"));
    ASSERT_TRUE(Say(cache, target, "one"));    // used again: "two" is now the oldest
    ASSERT_TRUE(Say(cache, target, "three"));  // pushes "two" out
    EXPECT_EQ(Kept(), 2u);
    EXPECT_EQ(Runs(counter), 3u);
    ASSERT_TRUE(Say(cache, target, "one"));
    EXPECT_EQ(Runs(counter), 3u);
    ASSERT_TRUE(Say(cache, target, "two"));
    EXPECT_EQ(Runs(counter), 4u);
    EXPECT_EQ(cache->GetStatistics().evictions, 2u);
  }
  fs::remove_all(cacheDir);
  {
    // Each file is 40 bytes: 100 bytes hold two. A file larger than the
    // whole cache is spoken and not kept.
    auto cache = std::make_shared<PSpeechCache>(cacheDir, 100, 100);
    for (const char* text : {"first", "again"})
      ASSERT_TRUE(Say(cache, target, text));
    ASSERT_EQ(fs::file_size(target), 40u);
    EXPECT_EQ(cache->GetStatistics().bytes, 80u);
    ASSERT_TRUE(Say(cache, target, "third"));
    EXPECT_EQ(Kept(), 2u);
    EXPECT_LE(cache->GetStatistics().bytes, 100u);
    const std::string big(200, 'b');
    ASSERT_TRUE(Say(cache, target, big));
    EXPECT_EQ(ReadFile(target), "RIFF(voice_cmu_us_slt_arctic_hts)|" + big + "\n");
    EXPECT_EQ(Kept(), 2u);
    EXPECT_LE(cache->GetStatistics().bytes, 100u);
  }
}

// Calls that ask for the same text while it is being synthesised wait for
// that synthesis instead of running their own.
TEST_F(SpeechCacheTest, CallsAtOnceShareOneSynthesis)
{
  PTextToSpeech_Festival::SetProgram(CountingProgram(dir, counter, "1"));
  auto cache = std::make_shared<PSpeechCache>(cacheDir);
  constexpr int calls = 4;
  std::vector<std::thread> threads;
  bool spoken[calls] = {};
  for (int i = 0; i < calls; ++i)
    threads.emplace_back([&, i] {
      spoken[i] = Say(cache, dir.File("call" + std::to_string(i) + ".wav"), "Please hold the line.");
    });
  for (auto& thread : threads)
    thread.join();
  EXPECT_EQ(Runs(counter), 1u);
  for (int i = 0; i < calls; ++i) {
    EXPECT_TRUE(spoken[i]) << i;
    EXPECT_EQ(ReadFile(dir.File("call" + std::to_string(i) + ".wav")),
              "RIFF(voice_cmu_us_slt_arctic_hts)|Please hold the line.\n")
        << i;
  }
  const PSpeechCache::Statistics statistics = cache->GetStatistics();
  EXPECT_EQ(statistics.syntheses, 1u);
  EXPECT_EQ(statistics.shared + statistics.hits, uint64_t(calls - 1));
}

TEST_F(SpeechCacheTest, FailedSynthesisIsNotKept)
{
  PTextToSpeech_Festival::SetProgram(WriteScript(dir, "fails", "echo run >> '" + counter + "'\ncat >/dev/null\nexit 3\n"));
  auto cache = std::make_shared<PSpeechCache>(cacheDir);
  EXPECT_FALSE(Say(cache, target, "Hello"));
  EXPECT_FALSE(Say(cache, target, "Hello"));
  EXPECT_EQ(Runs(counter), 2u);
  EXPECT_EQ(Kept(), 0u);
  EXPECT_TRUE(fs::is_empty(cacheDir));  // no half-written file either
  EXPECT_EQ(cache->GetStatistics().failures, 2u);
}

// A restarted service finds what the last one synthesised; what a killed
// synthesis left half-written goes once it is old.
TEST_F(SpeechCacheTest, KeptFilesOutliveTheProcessThatMadeThem)
{
  {
    auto cache = std::make_shared<PSpeechCache>(cacheDir);
    ASSERT_TRUE(Say(cache, target, "Welcome back."));
  }
  const std::string stale = cacheDir + "/0123.99.1.part";
  const std::string fresh = cacheDir + "/0123.99.2.part";
  const std::string foreign = cacheDir + "/notes.txt";
  for (const auto& path : {stale, fresh, foreign})
    std::ofstream(path) << "x";
  fs::last_write_time(stale, fs::file_time_type::clock::now() - std::chrono::hours(2));

  auto cache = std::make_shared<PSpeechCache>(cacheDir);
  EXPECT_EQ(cache->GetStatistics().files, 1);
  ASSERT_TRUE(Say(cache, target, "Welcome back."));
  EXPECT_EQ(Runs(counter), 1u);
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(fresh));
  EXPECT_TRUE(fs::exists(foreign));

  // A file removed behind the cache's back is synthesised again.
  for (const auto& entry : fs::directory_iterator(cacheDir))
    if (entry.path().extension() == ".wav")
      fs::remove(entry.path());
  ASSERT_TRUE(Say(cache, target, "Welcome back."));
  EXPECT_EQ(Runs(counter), 2u);
}

// A directory others can write to, or a link to one, is not used: speech is
// synthesised each time and still spoken.
TEST_F(SpeechCacheTest, DirectoryOthersCouldChangeIsNotUsed)
{
  fs::create_directories(dir.File("open"));
  fs::permissions(dir.File("open"), fs::perms::all);
  fs::create_directories(dir.File("real"));
  fs::permissions(dir.File("real"), fs::perms::owner_all);
  fs::create_directory_symlink(dir.File("real"), dir.File("link"));
  for (const char* name : {"open", "link"}) {
    TraceLines trace(1);
    auto cache = std::make_shared<PSpeechCache>(dir.File(name));
    EXPECT_FALSE(cache->IsUsable()) << name;
    EXPECT_TRUE(trace.Contains("speech is not cached")) << name;
    const size_t before = Runs(counter);
    ASSERT_TRUE(Say(cache, target, "Hello"));
    ASSERT_TRUE(Say(cache, target, "Hello"));
    EXPECT_EQ(Runs(counter), before + 2) << name;
    EXPECT_EQ(ReadFile(target), "RIFF(voice_cmu_us_slt_arctic_hts)|Hello\n");
  }
  EXPECT_TRUE(fs::is_empty(dir.File("real")));
}

TEST(SpeechCacheKey, DiffersForEveryPartAndIsAFileName)
{
  const PString key = PSpeechCache::MakeKey("Festival", "kal_diphone", 8000, "Hello");
  EXPECT_EQ(key.GetLength(), 64u);
  EXPECT_EQ(key.FindSpan("0123456789abcdef"), P_MAX_INDEX);
  EXPECT_EQ(key, PSpeechCache::MakeKey("Festival", "kal_diphone", 8000, "Hello"));
  for (const PString& other : {PSpeechCache::MakeKey("Other", "kal_diphone", 8000, "Hello"),
                               PSpeechCache::MakeKey("Festival", "slt", 8000, "Hello"),
                               PSpeechCache::MakeKey("Festival", "kal_diphone", 16000, "Hello"),
                               PSpeechCache::MakeKey("Festival", "kal_diphone", 8000, "Hello!"),
                               PSpeechCache::MakeKey("Festival", "kal_diphon", 8000, "eHello")})
    EXPECT_NE(key, other);
}
