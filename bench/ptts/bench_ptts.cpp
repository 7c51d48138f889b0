// What a call's sentence costs: synthesised by Festival (in each installed
// voice), taken from the speech cache, and the say-as reading of values.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "kalclass/ptts.h"
#include "kalclass/sayas.h"
#include "kalclass/ttscache.h"

namespace fs = std::filesystem;

namespace {

// Synthesis and CachedSentence both speak this sentence, so their times can be set against each
// other.
const char* const Sentence = "Welcome to the Vocarta demonstration. Please enter your six digit account number.";

// A directory that lives as long as the object. The process id keeps two runs at the same time
// apart. The benchmarks declare it before the speech object, which is therefore destroyed first,
// while the directory still exists.
struct Scratch {
  Scratch() : dir(fs::temp_directory_path() / ("bench_ptts_" + std::to_string(getpid()))) { fs::create_directories(dir); }
  ~Scratch() { fs::remove_all(dir); }
  fs::path dir;
};

// Writes one sentence to a sound file, stopping at the first step that fails. Closing is part of
// the result and of the measured time.
bool Say(PTextToSpeech& tts, const std::string& path, const std::string& text)
{
  return tts.OpenFile(path) && tts.Speak(text) && tts.Close();
}

void Synthesis(benchmark::State& state, const char* voice)
{
  Scratch scratch;
  PTextToSpeech tts;
  tts.SetEngine("Festival");
  // A voice that is missing on this machine marks only its own benchmark as skipped, and the
  // others still run.
  if (!tts.SetVoice(voice)) {
    state.SkipWithError("voice not installed");
    return;
  }
  const std::string out = (scratch.dir / "out.wav").string();
  for (auto _ : state)
    if (!Say(tts, out, Sentence))
      state.SkipWithError("synthesis failed");
}
// The number of iterations is fixed at five instead of being left to the library, which would
// otherwise repeat until it had enough running time.
BENCHMARK_CAPTURE(Synthesis, hts, "cmu_us_slt_arctic_hts")->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_CAPTURE(Synthesis, kal_diphone, "kal_diphone")->Unit(benchmark::kMillisecond)->Iterations(5);

void CachedSentence(benchmark::State& state)
{
  Scratch scratch;
  PTextToSpeech tts;
  tts.SetEngine("Festival");
  // The cache lies in the scratch directory, so it starts empty in every run and the sentence
  // below has to be synthesised once before the loop.
  tts.SetCache(std::make_shared<PSpeechCache>((scratch.dir / "cache").string()));
  const std::string out = (scratch.dir / "out.wav").string();
  Say(tts, out, Sentence);  // the first call's synthesis
  for (auto _ : state)
    if (!Say(tts, out, Sentence))
      state.SkipWithError("cache failed");
  // Every iteration writes the same sentence to the same file, so the size of the last one stands
  // for all.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(fs::file_size(out)));
}
BENCHMARK(CachedSentence)->Unit(benchmark::kMicrosecond);

void SayAsReading(benchmark::State& state)
{
  // One value for each of eight kinds of reading, so the time of an iteration is the sum over all
  // eight.
  const std::pair<const char*, PTextToSpeech::TextType> values[] = {
      {"5551234", PTextToSpeech::Digits},      {"+1 (212) 555-1234", PTextToSpeech::Phone},
      {"127.0.0.1", PTextToSpeech::IPAddress}, {"-1,234.56", PTextToSpeech::Number},
      {"USD12.50", PTextToSpeech::Currency},   {"20261222", PTextToSpeech::Date},
      {"3:15 pm", PTextToSpeech::Time},        {"PT1H30M", PTextToSpeech::Duration},
  };
  for (auto _ : state)
    for (const auto& value : values)
      benchmark::DoNotOptimize(PSayAs::Rewrite(value.first, value.second));
  // Eight items per iteration, which makes the rate one of single values.
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(std::size(values)));
}
BENCHMARK(SayAsReading);

}  // namespace

BENCHMARK_MAIN();
