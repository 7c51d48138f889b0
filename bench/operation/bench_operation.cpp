// What watching the service costs: a metric bumped from many threads, a
// scrape, a snapshot of the calls in progress, a detail record.
#include <benchmark/benchmark.h>

#include <kalcore/pmetrics.h>

#include "vocarta/callrecord.h"

namespace {

// The library runs this function once in every thread. The static registry and counter make all
// threads bump the same counter, so the runs with 4 and 8 threads include the contention.
void CounterIncrement(benchmark::State& state) {
  static PMetrics::Registry registry;
  static PMetrics::Counter& counter = registry.AddCounter("bench_total", "Bumps");
  for (auto _ : state)
    counter.Increment();
}
BENCHMARK(CounterIncrement)->Threads(1)->Threads(4)->Threads(8);

// The histogram is shared by the threads as the counter above is, while v is each thread's own.
void HistogramObserve(benchmark::State& state) {
  static PMetrics::Registry registry;
  static PMetrics::Histogram& histogram =
      registry.AddHistogram("bench_seconds", "Times", {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10});
  double v = 0;
  for (auto _ : state) {
    histogram.Observe(v);
    // The value climbs from 0 to just over 10 in about 770 steps and starts again, so the
    // observations reach every bucket, including the one above the last bound.
    v = v > 10 ? 0 : v + 0.013;
  }
}
BENCHMARK(HistogramObserve)->Threads(1)->Threads(4);

// A scrape of a registry about as large as the service's.
void Exposition(benchmark::State& state) {
  PMetrics::Registry registry;
  // i % 10 makes ten families of four labelled series each: 3, 13, 23 and 33 all go to
  // bench_family_3_total.
  for (int i = 0; i < 40; ++i)
    registry.AddCounter("bench_family_" + std::to_string(i % 10) + "_total", "A family",
                        "label=\"" + std::to_string(i) + "\"").Increment(uint64_t(i));
  for (int i = 0; i < 4; ++i)
    registry.AddHistogram("bench_histogram_" + std::to_string(i), "A histogram", {0.01, 0.1, 1, 10}).Observe(0.5);
  size_t bytes = 0;
  for (auto _ : state) {
    std::string text = registry.Exposition();
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  // The size of the last text is reported beside the time, as the cost of a scrape depends on it.
  state.counters["bytes"] = double(bytes);
}
BENCHMARK(Exposition);

// A filled-in record in which only the call token depends on i, so all records cost about the same
// to copy and print.
CallRecord SampleRecord(int i) {
  CallRecord r;
  r.callToken = "call" + PString::Num(i) + "/4711";
  r.callIdentifier = "5f0c2a1e-0000-1111-2222-333344445555";
  r.conferenceIdentifier = "9a1e2a1e-0000-1111-2222-333344445555";
  r.callerAlias = "alice";
  r.dialledNumber = "5551234";
  r.originAddress = "10.0.0.7";
  r.codec = "G.711-uLaw-64k";
  r.signalling = "Fast Connect, H.245 tunnelled";
  r.digits = "142";
  r.digitWays = {"rfc2833", "rfc2833", "rfc2833"};
  // One time for all three, so the call has no duration.
  r.setupTime = r.connectTime = r.endTime = PTime();
  return r;
}

// The Calls page's snapshot with as many calls in progress as asked for.
void SnapshotOfCalls(benchmark::State& state) {
  CallRegistry registry;
  // Holds a pointer to every call until the function returns, so that none of them is destroyed
  // while snapshots are timed.
  std::vector<std::shared_ptr<LiveCall>> calls;
  for (int i = 0; i < state.range(0); ++i) {
    calls.push_back(registry.Add("call" + PString::Num(i)));
    calls.back()->Update([i](CallRecord& r) { r = SampleRecord(i); });
  }
  for (auto _ : state)
    benchmark::DoNotOptimize(registry.Snapshot());
  // Counting calls rather than snapshots gives a rate per call, which lets the runs with 10 and
  // 1000 calls be compared.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(SnapshotOfCalls)->Arg(10)->Arg(1000);

void DetailRecordText(benchmark::State& state) {
  // Made once outside the loop, so only the conversion to text is timed.
  CallRecord r = SampleRecord(1);
  for (auto _ : state)
    benchmark::DoNotOptimize(r.AsJSON());
}
BENCHMARK(DetailRecordText);

}  // namespace

BENCHMARK_MAIN();
