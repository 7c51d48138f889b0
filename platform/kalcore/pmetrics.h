// The service's metrics: counters, gauges and histograms that any thread
// bumps cheaply (one relaxed atomic operation, no lock, no allocation), and
// their exposition in the Prometheus text format.
//
// A metric is registered once, by name and labels, and kept for the life of
// the process; registering the same name and labels again returns the same
// object, so a module may simply do
//
//   static PMetrics::Counter& fetches = PMetrics::Registry::Default().AddCounter(
//       "vocarta_document_fetches_total", "Documents fetched", "");
//   fetches.Increment();
//
// Names follow Prometheus' rules: counters end in _total, times are in
// seconds, and labels are written as they appear: `result="answered"`.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace PMetrics {

class Counter {
 public:
  void Increment(uint64_t n = 1) { value.fetch_add(n, std::memory_order_relaxed); }
  uint64_t Value() const { return value.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> value{0};
};

class Gauge {
 public:
  void Set(int64_t v) { value.store(v, std::memory_order_relaxed); }
  void Add(int64_t n = 1) { value.fetch_add(n, std::memory_order_relaxed); }
  void Subtract(int64_t n = 1) { value.fetch_sub(n, std::memory_order_relaxed); }
  int64_t Value() const { return value.load(std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> value{0};
};

// Observations counted into fixed buckets (upper bounds, ascending).
class Histogram {
 public:
  explicit Histogram(std::vector<double> upperBounds);
  void Observe(double v);

  const std::vector<double>& UpperBounds() const { return bounds; }
  // Observations at or below each bound, cumulative, then the total count.
  std::vector<uint64_t> CumulativeCounts() const;
  double Sum() const { return sum.load(std::memory_order_relaxed); }

 private:
  std::vector<double> bounds;
  std::unique_ptr<std::atomic<uint64_t>[]> counts;  // one per bound, one beyond
  std::atomic<double> sum{0};
};

class Registry {
 public:
  // The process's registry, which /metrics shows.
  static Registry& Default();

  // `labels` is empty or `name="value",...` with the values escaped
  // (EscapeLabel). Help and type come from a family's first registration.
  Counter& AddCounter(const std::string& name, const std::string& help, const std::string& labels = "");
  Gauge& AddGauge(const std::string& name, const std::string& help, const std::string& labels = "");
  Histogram& AddHistogram(const std::string& name, const std::string& help, const std::vector<double>& upperBounds,
                          const std::string& labels = "");
  // A gauge whose value is asked for at each exposition (a state held
  // elsewhere, such as whether a listener is open). Registering the same
  // name and labels again replaces the function.
  void AddGaugeFunction(const std::string& name, const std::string& help, const std::string& labels,
                        std::function<double()> value);

  // Every metric in the Prometheus text format (version 0.0.4).
  std::string Exposition() const;

  // A label value with backslash, double quote and line feed escaped.
  static std::string EscapeLabel(const std::string& value);

 private:
  enum class Type { Counter, Gauge, Histogram };
  struct Series {
    std::string labels;
    Counter* counter = nullptr;
    Gauge* gauge = nullptr;
    Histogram* histogram = nullptr;
    std::function<double()> function;
  };
  struct Family {
    std::string name;
    std::string help;
    Type type;
    std::vector<Series> series;
  };
  Family& FamilyOf(const std::string& name, const std::string& help, Type type);
  Series* FindSeries(Family& family, const std::string& labels);

  mutable std::mutex mutex;
  std::vector<Family> families;  // in order of registration
  std::deque<Counter> counters;  // deques keep the objects where they are
  std::deque<Gauge> gauges;
  std::deque<Histogram> histograms;
};

}  // namespace PMetrics
