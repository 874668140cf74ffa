#include "lib/metrics/exposition.h"

#include <dirent.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <cassert>
#include <cmath>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

namespace kestrune::metrics {
namespace {

bool ValidName(std::string_view name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':';
    if (!alpha && !(i > 0 && c >= '0' && c <= '9')) return false;
  }
  return true;
}

// HELP text escapes only `\` and line feeds.
std::string EscapeHelp(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string EscapeLabelValue(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string FormatValue(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // Counts up to 2^53 are integers a double holds exactly: no exponent.
  if (v == std::floor(v) && std::fabs(v) < 9007199254740992.0) return fmt::format("{}", static_cast<int64_t>(v));
  return fmt::format("{}", v);
}

void Exposition::Header(std::string_view name, std::string_view help, std::string_view type) {
  assert(ValidName(name));
  assert(type != "counter" || name.ends_with("_total"));
  out_ += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, EscapeHelp(help), name, type);
}

void Exposition::Counter(std::string_view name, std::string_view help, double value) {
  Header(name, help, "counter");
  out_ += fmt::format("{} {}\n", name, FormatValue(value));
}

void Exposition::Gauge(std::string_view name, std::string_view help, double value) {
  Header(name, help, "gauge");
  out_ += fmt::format("{} {}\n", name, FormatValue(value));
}

void Exposition::Family(std::string_view name, std::string_view help, std::string_view type, std::string_view label,
                        std::span<const Labeled> samples) {
  assert(ValidName(label));
  Header(name, help, type);
  for (const Labeled& s : samples) {
    out_ += fmt::format("{}{{{}=\"{}\"}} {}\n", name, label, EscapeLabelValue(s.label_value), FormatValue(s.value));
  }
}

void Exposition::CounterFamily(std::string_view name, std::string_view help, std::string_view label,
                               std::span<const Labeled> samples) {
  Family(name, help, "counter", label, samples);
}

void Exposition::GaugeFamily(std::string_view name, std::string_view help, std::string_view label,
                             std::span<const Labeled> samples) {
  Family(name, help, "gauge", label, samples);
}

void Exposition::Histogram(std::string_view name, std::string_view help, const metrics::Histogram& h) {
  Header(name, help, "histogram");
  // Each bucket is read once, so the cumulative counts never go down and
  // _count equals the +Inf bucket even while observations arrive.
  const auto bounds = h.Bounds();
  uint64_t cumulative = 0;
  for (size_t i = 0; i <= bounds.size(); ++i) {
    cumulative += h.BucketCount(i);
    const std::string le = i < bounds.size() ? FormatValue(bounds[i]) : "+Inf";
    out_ += fmt::format("{}_bucket{{le=\"{}\"}} {}\n", name, le, cumulative);
  }
  out_ += fmt::format("{}_sum {}\n{}_count {}\n", name, FormatValue(h.Sum()), name, cumulative);
}

std::string Registry::Render() const {
  Exposition out;
  for (const auto& collect : collectors_) collect(out);
  return out.Text();
}

void AppendProcessMetrics(Exposition& out) {
  const long ticks = sysconf(_SC_CLK_TCK);
  const long page = sysconf(_SC_PAGESIZE);
  // /proc/self/stat: the command name (field 2) is in parentheses and may
  // hold spaces, so fields are counted after its closing one (proc(5)).
  std::ifstream stat_file("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
  if (const size_t close = stat.rfind(')'); close != std::string::npos && ticks > 0) {
    std::istringstream fields(stat.substr(close + 1));
    std::string field;
    double utime = 0, stime = 0, start_ticks = 0;
    bool ok = true;
    // Field 3 (state) is the first after the name; utime is 14, stime 15,
    // starttime 22.
    for (int n = 3; n <= 22 && ok; ++n) {
      ok = static_cast<bool>(fields >> field);
      if (!ok) break;
      if (n == 14) utime = std::strtod(field.c_str(), nullptr);
      if (n == 15) stime = std::strtod(field.c_str(), nullptr);
      if (n == 22) start_ticks = std::strtod(field.c_str(), nullptr);
    }
    if (ok) {
      out.Counter("process_cpu_seconds_total", "User and system CPU time spent, in seconds.",
                  (utime + stime) / static_cast<double>(ticks));
      // starttime counts from boot: the boot time comes from CLOCK_BOOTTIME.
      timespec boot{}, now{};
      if (clock_gettime(CLOCK_BOOTTIME, &boot) == 0 && clock_gettime(CLOCK_REALTIME, &now) == 0) {
        const double booted_at = (now.tv_sec - boot.tv_sec) + (now.tv_nsec - boot.tv_nsec) / 1e9;
        out.Gauge("process_start_time_seconds", "Start time of the process since the Unix epoch, in seconds.",
                  std::floor(booted_at + start_ticks / static_cast<double>(ticks)));
      }
    }
  }
  std::ifstream statm("/proc/self/statm");
  uint64_t size_pages = 0, resident_pages = 0;
  if (statm >> size_pages >> resident_pages && page > 0) {
    out.Gauge("process_resident_memory_bytes", "Resident memory size, in bytes.",
              static_cast<double>(resident_pages) * static_cast<double>(page));
  }
  if (DIR* dir = opendir("/proc/self/fd")) {
    int64_t fds = 0;
    while (dirent* e = readdir(dir)) {
      if (e->d_name[0] != '.') ++fds;
    }
    closedir(dir);
    // The directory's own descriptor is one of those listed.
    out.Gauge("process_open_fds", "Open file descriptors.", static_cast<double>(fds - 1));
  }
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
    out.Gauge("process_max_fds", "Limit of open file descriptors.", static_cast<double>(rl.rlim_cur));
  }
}

}  // namespace kestrune::metrics
