#include "lib/metrics/exposition.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>
#include <vector>

namespace kestrune::metrics {
namespace {

constexpr std::array<double, 3> kBounds = {0.5, 1, 2.5};

// Which bucket each value lands in: a value equal to a bound belongs to it
// (le is "less or equal"), one just above goes to the next.
TEST(Histogram, ValuesLandInTheFirstBucketWhoseBoundTheyDoNotExceed) {
  struct Case {
    double value;
    size_t bucket;
  } cases[] = {
      {-1, 0},  {0, 0},   {0.5, 0}, {std::nextafter(0.5, 1.0), 1}, {1, 1}, {1.1, 2}, {2.5, 2},
      {2.6, 3}, {1e9, 3}, {std::numeric_limits<double>::infinity(), 3},
  };
  for (const auto& c : cases) {
    Histogram h(kBounds);
    h.Observe(c.value);
    for (size_t i = 0; i <= kBounds.size(); ++i) {
      EXPECT_EQ(h.BucketCount(i), i == c.bucket ? 1u : 0u) << "value " << c.value << " bucket " << i;
    }
  }
}

TEST(Exposition, HistogramBucketsAreCumulativeAndEndInInfEqualToCount) {
  Histogram h(kBounds);
  for (double v : {0.25, 0.5, 0.75, 3.0, 3.0, 2.0}) h.Observe(v);
  Exposition out;
  out.Histogram("kestrune_x_seconds", "X time.", h);
  EXPECT_EQ(out.Text(),
            "# HELP kestrune_x_seconds X time.\n"
            "# TYPE kestrune_x_seconds histogram\n"
            "kestrune_x_seconds_bucket{le=\"0.5\"} 2\n"
            "kestrune_x_seconds_bucket{le=\"1\"} 3\n"
            "kestrune_x_seconds_bucket{le=\"2.5\"} 4\n"
            "kestrune_x_seconds_bucket{le=\"+Inf\"} 6\n"
            "kestrune_x_seconds_sum 9.5\n"
            "kestrune_x_seconds_count 6\n");
}

TEST(Exposition, EscapesLabelValuesAndHelpAndFormatsValues) {
  struct Escape {
    std::string_view in, out;
  } escapes[] = {
      {"plain", "plain"},
      {R"(a"b)", R"(a\"b)"},
      {R"(back\slash)", R"(back\\slash)"},
      {"two\nlines", R"(two\nlines)"},
      {"\\\"\n", R"(\\\"\n)"},
      {"", ""},
  };
  for (const auto& e : escapes) EXPECT_EQ(EscapeLabelValue(e.in), e.out) << e.in;

  struct Value {
    double in;
    std::string_view out;
  } values[] = {
      {0, "0"},
      {42, "42"},
      {-3, "-3"},
      {0.25, "0.25"},
      {1e-4, "0.0001"},
      {9007199254740991.0, "9007199254740991"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const auto& v : values) EXPECT_EQ(FormatValue(v.in), v.out);
  // Shortest round-trip forms may use an exponent; whatever the form, the
  // text reads back as the same double.
  for (double v : {1e-9, 123456.789, 1e300}) EXPECT_EQ(std::strtod(FormatValue(v).c_str(), nullptr), v);

  Exposition out;
  const Exposition::Labeled samples[] = {{"ok", 3}, {"say \"hi\"\\\n", 1}};
  out.CounterFamily("kestrune_things_total", "Things,\nby \\ kind.", "kind", samples);
  EXPECT_EQ(out.Text(),
            "# HELP kestrune_things_total Things,\\nby \\\\ kind.\n"
            "# TYPE kestrune_things_total counter\n"
            "kestrune_things_total{kind=\"ok\"} 3\n"
            "kestrune_things_total{kind=\"say \\\"hi\\\"\\\\\\n\"} 1\n");
}

TEST(Exposition, CounterArraySlotsAreNamedByTheirTable) {
  constexpr std::string_view kKinds[] = {"a", "b", "other"};
  CounterArray<3> counts;
  counts.Inc(0);
  counts.Inc(2, 5);
  Exposition out;
  out.CounterFamily("kestrune_k_total", "K.", "kind", kKinds, counts);
  EXPECT_EQ(out.Text(),
            "# HELP kestrune_k_total K.\n# TYPE kestrune_k_total counter\n"
            "kestrune_k_total{kind=\"a\"} 1\nkestrune_k_total{kind=\"b\"} 0\nkestrune_k_total{kind=\"other\"} 5\n");
}

// Increments and observations from many threads are all counted, and a
// render taken meanwhile is still a well-formed cumulative histogram.
TEST(Metrics, ConcurrentUpdatesAreAllCounted) {
  constexpr int kThreads = 4, kEach = 20000;
  Counter c;
  Histogram h(kBounds);
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop.load()) {
      Exposition out;
      out.Histogram("kestrune_h", "h", h);
      uint64_t last = 0;
      const std::string& text = out.Text();
      for (size_t pos = text.find("_bucket"); pos != std::string::npos; pos = text.find("_bucket", pos + 1)) {
        const uint64_t v = std::stoull(text.substr(text.find("} ", pos) + 2));
        ASSERT_GE(v, last);
        last = v;
      }
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        c.Inc();
        h.Observe(t);  // 0, 1, 2, 3: one value per bucket
      }
    });
  }
  for (auto& w : writers) w.join();
  stop = true;
  reader.join();
  EXPECT_EQ(c.Value(), uint64_t{kThreads} * kEach);
  for (size_t i = 0; i <= kBounds.size(); ++i) EXPECT_EQ(h.BucketCount(i), uint64_t{kEach}) << i;
  EXPECT_DOUBLE_EQ(h.Sum(), double(kEach) * (0 + 1 + 2 + 3));
}

}  // namespace
}  // namespace kestrune::metrics
