/*
 * Holds counters, gauges and histograms and writes them as Prometheus text. A Registry groups
 * series into families by name; the Add methods for metric objects find or create a series under
 * the lock and return a reference that outlives it. Exposition copies the series lists under the
 * lock and reads the values afterwards, so its output is no single snapshot. References and family
 * pointers are used after the lock is released, so the containers behind them must not move their
 * elements when they grow.
 */
#include "kalcore/pmetrics.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace PMetrics {

namespace {

// Numbers as Prometheus reads them: integers without a fraction, others
// with enough digits to come back the same.
std::string Number(double v) {
  if (std::isnan(v))
    return "NaN";
  if (std::isinf(v))
    return v > 0 ? "+Inf" : "-Inf";
  char buf[32];
  // Whole numbers below 1e15 are exact in a double and print without exponent: 3.0 gives "3".
  if (v == std::floor(v) && std::fabs(v) < 1e15) {
    std::snprintf(buf, sizeof(buf), "%.0f", v);
    return buf;
  }
  // The shortest text that reads back as the same number.
  for (int digits = 6; digits <= 17; ++digits) {
    // 0.1 is done in the first round; 17 significant digits are enough for any IEEE double, so the
    // last round always matches.
    std::snprintf(buf, sizeof(buf), "%.*g", digits, v);
    if (std::strtod(buf, nullptr) == v)
      break;
  }
  return buf;
}

// A raw line feed would end the HELP line. Quotes stay as they are here, unlike in EscapeLabel.
std::string EscapeHelp(const std::string& help) {
  std::string out;
  for (char c : help) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out;
}

// "{labels}" or "" ; `extra` is one more label (le="...") for buckets.
std::string LabelSet(const std::string& labels, const std::string& extra = "") {
  // Labels are pasted in unchanged, so their values must already be escaped. a="1" with le="5"
  // gives {a="1",le="5"}.
  if (labels.empty() && extra.empty())
    return "";
  if (labels.empty())
    return "{" + extra + "}";
  if (extra.empty())
    return "{" + labels + "}";
  return "{" + labels + "," + extra + "}";
}

}  // namespace

// There is one slot more than bounds, for values above the highest. The size comes from `bounds`
// because the parameter has been moved from, so `bounds` must be declared before `counts`.
Histogram::Histogram(std::vector<double> upperBounds)
    : bounds(std::move(upperBounds)), counts(new std::atomic<uint64_t>[bounds.size() + 1]) {
  // Observe's binary search needs the bounds in ascending order.
  std::sort(bounds.begin(), bounds.end());
  for (size_t i = 0; i <= bounds.size(); ++i)
    counts[i].store(0, std::memory_order_relaxed);
}

void Histogram::Observe(double v) {
  // Finds the first bound not below `v`, so bounds are inclusive: with 1, 5, 10 the value 5 goes
  // to slot 1, 5.1 to slot 2 and 11 to slot 3.
  size_t i = static_cast<size_t>(std::lower_bound(bounds.begin(), bounds.end(), v) - bounds.begin());
  counts[i].fetch_add(1, std::memory_order_relaxed);
  // A separate step from the count, so a reader in between may see the new count with the old sum.
  sum.fetch_add(v, std::memory_order_relaxed);
}

// Turns slots into "at most this bound" totals: 2, 0, 3 become 2, 2, 5. The last entry is the
// number of all observations counted.
std::vector<uint64_t> Histogram::CumulativeCounts() const {
  std::vector<uint64_t> cumulative(bounds.size() + 1);
  uint64_t running = 0;
  for (size_t i = 0; i <= bounds.size(); ++i) {
    running += counts[i].load(std::memory_order_relaxed);
    cumulative[i] = running;
  }
  return cumulative;
}

Registry& Registry::Default() {
  // Never destroyed: threads may still count while statics go away.
  static Registry* registry = new Registry;
  return *registry;
}

// Callers hold the lock. For a known name the first help text and type stay in force.
Registry::Family& Registry::FamilyOf(const std::string& name, const std::string& help, Type type) {
  for (Family& f : families)
    if (f.name == name)
      return f;
  families.push_back(Family{name, help, type, {}});
  return families.back();
}

// Labels are compared as plain text, so the same labels in another order make another series.
Registry::Series* Registry::FindSeries(Family& family, const std::string& labels) {
  for (Series& s : family.series)
    if (s.labels == labels)
      return &s;
  return nullptr;
}

Counter& Registry::AddCounter(const std::string& name, const std::string& help, const std::string& labels) {
  std::lock_guard<std::mutex> lock(mutex);
  Family& family = FamilyOf(name, help, Type::Counter);
  // Asking again with the same name and labels returns the same counter, so separate callers add
  // to one value.
  if (Series* s = FindSeries(family, labels); s != nullptr && s->counter != nullptr)
    return *s->counter;
  Counter& c = counters.emplace_back();
  family.series.push_back(Series{labels, &c, nullptr, nullptr, {}});
  return c;
}

Gauge& Registry::AddGauge(const std::string& name, const std::string& help, const std::string& labels) {
  std::lock_guard<std::mutex> lock(mutex);
  Family& family = FamilyOf(name, help, Type::Gauge);
  if (Series* s = FindSeries(family, labels); s != nullptr && s->gauge != nullptr)
    return *s->gauge;
  Gauge& g = gauges.emplace_back();
  family.series.push_back(Series{labels, nullptr, &g, nullptr, {}});
  return g;
}

Histogram& Registry::AddHistogram(const std::string& name, const std::string& help,
                                  const std::vector<double>& upperBounds, const std::string& labels) {
  std::lock_guard<std::mutex> lock(mutex);
  Family& family = FamilyOf(name, help, Type::Histogram);
  // An existing histogram keeps its bounds; `upperBounds` counts only when the series is created.
  if (Series* s = FindSeries(family, labels); s != nullptr && s->histogram != nullptr)
    return *s->histogram;
  Histogram& h = histograms.emplace_back(upperBounds);
  family.series.push_back(Series{labels, nullptr, nullptr, &h, {}});
  return h;
}

void Registry::AddGaugeFunction(const std::string& name, const std::string& help, const std::string& labels,
                                std::function<double()> value) {
  std::lock_guard<std::mutex> lock(mutex);
  Family& family = FamilyOf(name, help, Type::Gauge);
  if (Series* s = FindSeries(family, labels)) {
    // The later function wins, though an Exposition under way may still call the old one from its
    // copy.
    s->function = std::move(value);
    return;
  }
  family.series.push_back(Series{labels, nullptr, nullptr, nullptr, std::move(value)});
}

std::string Registry::Exposition() const {
  // The functions are called without the lock: they may take locks of their own.
  std::vector<std::pair<const Family*, std::vector<Series>>> copy;
  {
    // Series are copied, functions included. Families go by pointer, as their name, help and type
    // do not change once they are created.
    std::lock_guard<std::mutex> lock(mutex);
    for (const Family& f : families)
      copy.emplace_back(&f, f.series);
  }
  std::ostringstream out;
  for (const auto& [family, series] : copy) {
    const char* type = family->type == Type::Counter ? "counter" : family->type == Type::Gauge ? "gauge" : "histogram";
    out << "# HELP " << family->name << ' ' << EscapeHelp(family->help) << '\n';
    out << "# TYPE " << family->name << ' ' << type << '\n';
    for (const Series& s : series) {
      if (s.counter != nullptr) {
        out << family->name << LabelSet(s.labels) << ' ' << s.counter->Value() << '\n';
      } else if (s.gauge != nullptr) {
        out << family->name << LabelSet(s.labels) << ' ' << s.gauge->Value() << '\n';
      } else if (s.function) {
        out << family->name << LabelSet(s.labels) << ' ' << Number(s.function()) << '\n';
      } else if (s.histogram != nullptr) {
        // Taken once for the whole histogram, so the +Inf bucket and _count agree even while
        // observations go on.
        std::vector<uint64_t> counts = s.histogram->CumulativeCounts();
        const std::vector<double>& bounds = s.histogram->UpperBounds();
        for (size_t i = 0; i < bounds.size(); ++i)
          out << family->name << "_bucket" << LabelSet(s.labels, "le=\"" + Number(bounds[i]) + "\"") << ' '
              << counts[i] << '\n';
        out << family->name << "_bucket" << LabelSet(s.labels, "le=\"+Inf\"") << ' ' << counts.back() << '\n';
        out << family->name << "_sum" << LabelSet(s.labels) << ' ' << Number(s.histogram->Sum()) << '\n';
        out << family->name << "_count" << LabelSet(s.labels) << ' ' << counts.back() << '\n';
      }
    }
  }
  return out.str();
}

// For callers that put label text together: a bare quote would end the value early, so a"b becomes
// a\"b.
std::string Registry::EscapeLabel(const std::string& value) {
  std::string out;
  for (char c : value) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '"')
      out += "\\\"";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out;
}

}  // namespace PMetrics
