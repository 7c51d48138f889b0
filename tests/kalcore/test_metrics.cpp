// The metrics registry: counts from many threads, buckets, and a text that
// Prometheus' own checker accepts.
#include <gtest/gtest.h>

#include <kalcore/pmetrics.h>

#include <cstdio>
#include <fstream>
#include <thread>
#include <vector>

namespace {

// Runs the text through promtool and returns what it printed, followed by its exit status. A
// machine without promtool gives a different status, so the test that expects "exit 0" fails
// there.
std::string Check(const std::string& text) {
  // A writable array, because mkstemp fills in the XXXXXX in place.
  char path[] = "/tmp/kalcore_metrics_XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0)
    return "no temporary file";
  close(fd);
  // The temporary stream is closed at the end of this statement, so the text is on disk before the
  // shell opens the file.
  std::ofstream(path) << text;
  std::string output;
  // pclose would report the status of the final echo, so promtool's own status is printed into the
  // output instead.
  if (FILE* pipe = popen(("promtool check metrics < " + std::string(path) + " 2>&1; echo \"exit $?\"").c_str(), "r")) {
    char buf[256];
    while (fgets(buf, sizeof(buf), pipe) != nullptr)
      output += buf;
    pclose(pipe);
  }
  unlink(path);
  return output;
}

TEST(Metrics, CountsFromManyThreadsAndOneSeriesPerName) {
  PMetrics::Registry registry;
  PMetrics::Counter& a = registry.AddCounter("test_events_total", "Events", "kind=\"a\"");
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i)
        a.Increment();
    });
  for (std::thread& t : threads)
    t.join();
  EXPECT_EQ(a.Value(), 80000u);
  // The same name and labels are the same counter.
  EXPECT_EQ(&registry.AddCounter("test_events_total", "Events", "kind=\"a\""), &a);
  EXPECT_NE(&registry.AddCounter("test_events_total", "Events", "kind=\"b\""), &a);
}

// Upper bounds are inclusive: 0.05 and 0.1 both count for the bound 0.1. Each later count includes
// the earlier ones, giving 2, 3, 4, and 5 for the final bucket without a bound, which takes 50.0.
TEST(Metrics, HistogramBucketsAreCumulative) {
  PMetrics::Histogram h({0.1, 1, 10});
  for (double v : {0.05, 0.1, 0.5, 5.0, 50.0})
    h.Observe(v);
  EXPECT_EQ(h.CumulativeCounts(), (std::vector<uint64_t>{2, 3, 4, 5}));
  EXPECT_DOUBLE_EQ(h.Sum(), 55.65);
}

TEST(Metrics, ExpositionIsValidPrometheusText) {
  PMetrics::Registry registry;
  registry.AddCounter("test_calls_total", "Calls, by result", "result=\"completed\"").Increment(3);
  // Never incremented, yet expected in the output with the value 0.
  registry.AddCounter("test_calls_total", "Calls, by result", "result=\"failed\"");
  registry.AddGauge("test_active", "Active things").Set(-2);
  // 0.05 lies above the first bound and below the second, so the buckets read 0, 1 and 1.
  registry.AddHistogram("test_setup_seconds", "Setup time", {0.01, 0.1}).Observe(0.05);
  // The label holds a quote and a backslash, which would end or distort the quoted label value if
  // left unescaped.
  registry.AddGaugeFunction("test_up", "Up or not", "listener=\"" + PMetrics::Registry::EscapeLabel("a\"b\\c") + "\"",
                            [] { return 1.0; });
  std::string text = registry.Exposition();
  for (const char* line : {"# TYPE test_calls_total counter\n", "test_calls_total{result=\"completed\"} 3\n",
                           "test_calls_total{result=\"failed\"} 0\n", "test_active -2\n",
                           "test_setup_seconds_bucket{le=\"0.01\"} 0\n", "test_setup_seconds_bucket{le=\"0.1\"} 1\n",
                           "test_setup_seconds_bucket{le=\"+Inf\"} 1\n", "test_setup_seconds_count 1\n",
                           "test_up{listener=\"a\\\"b\\\\c\"} 1\n"})
    EXPECT_NE(text.find(line), std::string::npos) << line << " missing from\n" << text;
  // HELP and TYPE once per family.
  EXPECT_EQ(text.find("# TYPE test_calls_total"), text.rfind("# TYPE test_calls_total"));
  std::string verdict = Check(text);
  EXPECT_NE(verdict.find("exit 0"), std::string::npos) << verdict << text;
}

}  // namespace
