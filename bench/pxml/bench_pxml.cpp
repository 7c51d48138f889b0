// Loading a VoiceXML-sized document into the tree, against expat alone with
// handlers that build nothing. Prints both and their ratio.
#include "kalclass/pxml.h"

#include <benchmark/benchmark.h>
#include <expat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// About 200 KB of forms, fields, prompts and grammars, indented as people
// write them.
const std::string& Document()
{
  // Built on the first call and kept, so that building it is not repeated and all measurements
  // read the very same bytes.
  static const std::string text = [] {
    std::string doc = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<vxml version=\"2.0\" application=\"root.vxml\">\n";
    // The size is looked at only between forms, so the text ends with a whole form and runs past
    // 204800 bytes by less than one form.
    for (int form = 0; doc.size() < 200 * 1024; ++form) {
      const std::string id = std::to_string(form);
      doc += "  <form id=\"form" + id + "\">\n";
      doc += "    <var name=\"count" + id + "\" expr=\"0\"/>\n";
      doc += "    <block>\n      <prompt bargein=\"false\">\n        Welcome to menu " + id +
             ". Please listen\n        carefully, as our options have changed.\n      </prompt>\n";
      doc += "      <audio src=\"prompts/menu" + id + ".wav\"/>\n    </block>\n";
      for (int field = 0; field < 3; ++field) {
        // The form number is part of the name, so no two fields share one: the last field of form
        // 7 is f7_2.
        const std::string name = "f" + id + "_" + std::to_string(field);
        doc += "    <field name=\"" + name + "\" type=\"digits\">\n";
        // The escaped ampersand gives the parser an entity to resolve in the middle of character
        // data.
        doc += "      <prompt>Enter your account number &amp; press the hash key.</prompt>\n";
        doc += "      <grammar type=\"application/x-digits\" minlength=\"4\" maxlength=\"8\" terminators=\"#\"/>\n";
        doc += "      <noinput count=\"1\"><prompt>Sorry, I did not hear you.</prompt><reprompt/></noinput>\n";
        // Each form leads on to the next by number: the fields of form 7 go to #form8.
        doc += "      <filled><assign name=\"count" + id + "\" expr=\"count" + id +
               " + 1\"/><goto next=\"#form" + std::to_string(form + 1) + "\"/></filled>\n";
        doc += "    </field>\n";
      }
      doc += "  </form>\n";
    }
    doc += "</vxml>\n";
    return doc;
  }();
  return text;
}

void BM_PXMLLoad(benchmark::State& state)
{
  // Converted before the loop, so the copy into a PString is not part of the time.
  const PString text(Document());
  // One object is loaded again and again, so whatever Load does with the tree of the round before
  // is timed as well.
  PXML xml;
  for (auto _ : state) {
    if (!xml.Load(text))
      state.SkipWithError(xml.GetErrorString().c_str());
    benchmark::DoNotOptimize(xml.GetRootElement());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.GetLength()));
}

// These handlers do nothing, but as they are set expat has to prepare their arguments and call
// them. The comparison thus includes the cost of reporting the document, and leaves out only what
// a reader would do with it.
void NoStart(void*, const XML_Char*, const XML_Char**) {}
void NoEnd(void*, const XML_Char*) {}
void NoData(void*, const XML_Char*, int) {}
void NoDecl(void*, const XML_Char*, const XML_Char*, int) {}
void NoDocTypeStart(void*, const XML_Char*, const XML_Char*, const XML_Char*, int) {}
void NoDocTypeEnd(void*) {}

// Parses the text once and tells whether it was well formed. The parser is created and freed on
// every call, so its setup belongs to the measured time.
bool ParseBare(const std::string& text)
{
  XML_Parser parser = XML_ParserCreate(nullptr);
  XML_SetElementHandler(parser, NoStart, NoEnd);
  XML_SetCharacterDataHandler(parser, NoData);
  XML_SetXmlDeclHandler(parser, NoDecl);
  XML_SetDoctypeDeclHandler(parser, NoDocTypeStart, NoDocTypeEnd);
  // The whole text goes in as one final piece. Its length is passed as an int, so the text must
  // stay below 2 GB.
  const bool ok = XML_Parse(parser, text.data(), int(text.size()), XML_TRUE) == XML_STATUS_OK;
  XML_ParserFree(parser);
  return ok;
}

void BM_ExpatBare(benchmark::State& state)
{
  const std::string& text = Document();
  for (auto _ : state)
    if (!ParseBare(text))
      state.SkipWithError("expat failed");
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}

BENCHMARK(BM_PXMLLoad)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ExpatBare)->Unit(benchmark::kMicrosecond);

// The two loads taken in turns, so that both see the same machine (on a
// shared one the two benchmarks above may not); which one goes first
// alternates, so that neither always finds the caches as the other left
// them. The fastest round of each gives the ratio, the median shows how
// steady that is.
void CompareInTurns()
{
  using Clock = std::chrono::steady_clock;
  // An even number, so that each of the two goes first in exactly half of the rounds, 200 times.
  constexpr int rounds = 400;
  const std::string& text = Document();
  const PString pstring(text);
  PXML xml;
  std::vector<double> pxmlTimes, expatTimes;
  // Runs the work once and returns the microseconds it took. The steady clock does not jump when
  // the system time is set.
  auto timed = [](auto&& work) {
    const auto start = Clock::now();
    work();
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  };
  auto load = [&] { benchmark::DoNotOptimize(xml.Load(pstring)); };
  auto parse = [&] { benchmark::DoNotOptimize(ParseBare(text)); };
  for (int round = 0; round < rounds; ++round) {
    if (round % 2 == 0) {
      pxmlTimes.push_back(timed(load));
      expatTimes.push_back(timed(parse));
    }
    else {
      expatTimes.push_back(timed(parse));
      pxmlTimes.push_back(timed(load));
    }
  }
  // Works on a copy, because nth_element reorders the values and the caller's list should keep its
  // order. Of 400 times it takes index 200, the upper of the two in the middle.
  auto median = [](std::vector<double> times) {
    std::nth_element(times.begin(), times.begin() + times.size() / 2, times.end());
    return times[times.size() / 2];
  };
  const double bestPXML = *std::min_element(pxmlTimes.begin(), pxmlTimes.end());
  const double bestExpat = *std::min_element(expatTimes.begin(), expatTimes.end());
  const double medianPXML = median(pxmlTimes), medianExpat = median(expatTimes);
  std::printf("document: %zu bytes\n", text.size());
  // The ratio is expat's time divided by PXML's, so higher is better for PXML: 800 us against 1000
  // us gives 0.80, just the goal. The goal is only printed and does not change the exit status.
  std::printf("in turns, fastest of %d: PXML::Load %.1f us, bare expat %.1f us, ratio expat/PXML %.2f (goal >= 0.80)\n",
              rounds, bestPXML, bestExpat, bestExpat / bestPXML);
  std::printf("in turns, median of %d:  PXML::Load %.1f us, bare expat %.1f us, ratio expat/PXML %.2f\n", rounds,
              medianPXML, medianExpat, medianExpat / medianPXML);
}

}  // namespace

// Written out instead of using BENCHMARK_MAIN, so that the comparison in turns can run after the
// registered benchmarks. It runs whichever of them were selected on the command line.
int main(int argc, char** argv)
{
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  CompareInTurns();
  benchmark::Shutdown();
  return 0;
}
