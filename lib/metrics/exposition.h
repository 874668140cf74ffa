#pragma once

// The Prometheus text exposition format, version 0.0.4: "# HELP" and
// "# TYPE" before each family, one sample per line, label values escaped.
// Used where metrics are scraped, not where they are counted.

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/metrics/metrics.h"

namespace kestrune::metrics {

inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

// A label value with `\`, `"` and line feeds escaped as the format asks.
std::string EscapeLabelValue(std::string_view v);
// A sample value: integers exactly, others in the shortest form that reads
// back the same; "+Inf", "-Inf", "NaN".
std::string FormatValue(double v);

class Exposition {
 public:
  struct Labeled {
    std::string_view label_value;
    double value;
  };

  // Names follow [a-zA-Z_:][a-zA-Z0-9_:]* (checked: a bad one is a
  // programming error); a counter's name ends in "_total".
  void Counter(std::string_view name, std::string_view help, double value);
  void Gauge(std::string_view name, std::string_view help, double value);
  // One family of samples differing by the value of one label.
  void CounterFamily(std::string_view name, std::string_view help, std::string_view label,
                     std::span<const Labeled> samples);
  void GaugeFamily(std::string_view name, std::string_view help, std::string_view label,
                   std::span<const Labeled> samples);
  // A CounterArray whose slot i is label value values[i].
  template <size_t N>
  void CounterFamily(std::string_view name, std::string_view help, std::string_view label,
                     std::span<const std::string_view> values, const CounterArray<N>& counts) {
    std::vector<Labeled> samples;
    samples.reserve(N);
    for (size_t i = 0; i < N && i < values.size(); ++i) samples.push_back({values[i], double(counts.Value(i))});
    CounterFamily(name, help, label, samples);
  }
  // name_bucket{le=...} cumulative up to le="+Inf", name_sum, name_count.
  void Histogram(std::string_view name, std::string_view help, const metrics::Histogram& h);

  const std::string& Text() const { return out_; }

 private:
  void Header(std::string_view name, std::string_view help, std::string_view type);
  void Family(std::string_view name, std::string_view help, std::string_view type, std::string_view label,
              std::span<const Labeled> samples);
  std::string out_;
};

// What a scrape renders: collectors added at start-up, run in order.
class Registry {
 public:
  void Add(std::function<void(Exposition&)> collect) { collectors_.push_back(std::move(collect)); }
  std::string Render() const;

 private:
  std::vector<std::function<void(Exposition&)>> collectors_;
};

// process_cpu_seconds_total, process_resident_memory_bytes,
// process_open_fds, process_max_fds and process_start_time_seconds of this
// process, from /proc/self; a figure that cannot be read is left out.
void AppendProcessMetrics(Exposition& out);

}  // namespace kestrune::metrics
