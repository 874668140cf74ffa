#include "config/config.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

namespace kestrune::config {
namespace {

bool EqualsFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string Upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// A configuration value as read from the file or the environment.
struct RawValue {
  enum class Kind { kScalar, kSequence, kMap } kind = Kind::kScalar;
  std::string text;  // scalars only
  bool quoted = false;
};

Result<int64_t> ToInt(std::string_view key, const RawValue& v) {
  if (v.kind != RawValue::Kind::kScalar) {
    return Error::Msg(fmt::format("'{}' expected type 'int', got unconvertible type", key));
  }
  if (auto n = ParseInt(v.text)) return *n;
  if (!v.quoted) {
    // YAML booleans and floats convert the way a weakly typed decode does.
    if (v.text == "true") return int64_t{1};
    if (v.text == "false") return int64_t{0};
    char* end = nullptr;
    const double d = std::strtod(v.text.c_str(), &end);
    if (!v.text.empty() && end == v.text.c_str() + v.text.size() && d > -9.2e18 && d < 9.2e18) {
      return static_cast<int64_t>(d);
    }
  }
  return Error::Msg(fmt::format("cannot parse '{}' as int: parsing \"{}\": invalid syntax", key, v.text));
}

Result<std::string> ToString(std::string_view key, const RawValue& v) {
  if (v.kind != RawValue::Kind::kScalar) {
    return Error::Msg(fmt::format("'{}' expected type 'string', got unconvertible type", key));
  }
  return v.text;
}

Status Apply(Config& cfg, std::string_view key, const RawValue& v) {
  if (key == "port") {
    auto n = ToInt(key, v);
    if (!n) return n.error();
    cfg.port = *n;
  } else if (key == "storage_path") {
    auto s = ToString(key, v);
    if (!s) return s.error();
    cfg.storage_path = *s;
  } else if (key == "storage_gb") {
    auto n = ToInt(key, v);
    if (!n) return n.error();
    cfg.storage_gb = *n;
  } else if (key == "bootstrap_nodes") {
    // Accepted for compatibility and ignored: bootstrap peers come from the
    // command line only.
  }
  return Ok();
}

constexpr std::string_view kKeys[] = {"port", "storage_path", "storage_gb", "bootstrap_nodes"};

// Reads the file into raw values per key. A problem reading or parsing it
// yields nothing, so the defaults stand, unless the file is `required`.
Result<std::vector<std::pair<std::string_view, RawValue>>> ReadFile(const std::string& file, bool required) {
  std::vector<std::pair<std::string_view, RawValue>> out;
  try {
    YAML::Node root = YAML::LoadFile(file);
    if (root.IsNull()) return out;  // an empty file
    if (!root.IsMap()) {
      if (required) return Error::Msg(fmt::format("{}: not a mapping of keys to values", file));
      return out;
    }
    for (auto it = root.begin(); it != root.end(); ++it) {
      if (!it->first.IsScalar()) continue;
      const std::string name = it->first.Scalar();
      for (auto key : kKeys) {
        if (!EqualsFold(name, key)) continue;
        RawValue v;
        // A copy: `it->` yields a temporary proxy, so a reference into it dangles.
        const YAML::Node node = it->second;
        if (node.IsSequence()) {
          v.kind = RawValue::Kind::kSequence;
        } else if (node.IsMap()) {
          v.kind = RawValue::Kind::kMap;
        } else if (node.IsNull()) {
          continue;  // "key:" with no value leaves the default
        } else {
          v.text = node.Scalar();
          v.quoted = node.Tag() == "!";
        }
        out.emplace_back(key, std::move(v));
      }
    }
  } catch (const YAML::BadFile&) {
    if (required) return Error::Msg(fmt::format("cannot read {}", file));
    out.clear();
  } catch (const std::exception& e) {
    if (required) return Error::Msg(fmt::format("{}: {}", file, e.what()));
    out.clear();
  }
  return out;
}

bool UnderscoresOk(std::string_view s) {
  // Underscores may only separate digits (or follow a base prefix).
  char prev = ' ';
  bool hex = false;
  size_t i = 0;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) i = 1;
  if (s.size() >= i + 2 && s[i] == '0' && std::string_view("bBoOxX").find(s[i + 1]) != std::string_view::npos) {
    hex = s[i + 1] == 'x' || s[i + 1] == 'X';
    i += 2;
    prev = '0';
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    const bool digit = std::isdigit(static_cast<unsigned char>(c)) || (hex && std::isxdigit(static_cast<unsigned char>(c)));
    if (digit) {
      prev = '0';
    } else if (c == '_') {
      if (prev != '0') return false;
      prev = '_';
    } else {
      prev = '!';
    }
  }
  return prev != '_';
}

}  // namespace

std::optional<std::string> ProcessEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

std::optional<int64_t> ParseInt(std::string_view text) {
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  int base = 10;
  bool prefixed = false;
  if (s.size() >= 2 && s[0] == '0') {
    switch (s[1]) {
      case 'x': case 'X': base = 16; prefixed = true; break;
      case 'o': case 'O': base = 8; prefixed = true; break;
      case 'b': case 'B': base = 2; prefixed = true; break;
      default: base = 8; break;
    }
  }
  if (prefixed) s.remove_prefix(2);
  if (s.find('_') != std::string_view::npos && !UnderscoresOk(text)) return std::nullopt;
  uint64_t v = 0;
  bool any = false;
  const uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  for (char c : s) {
    if (c == '_') continue;
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'z') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'Z') {
      d = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    if (d >= base) return std::nullopt;
    if (v > (limit - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) return std::nullopt;
    v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    any = true;
  }
  if (!any) return std::nullopt;
  if (neg) return v == (uint64_t{1} << 63) ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(v);
  return static_cast<int64_t>(v);
}

Result<Config> Load(const EnvLookup& env, const std::string& file, bool required) {
  Config cfg;
  auto read = ReadFile(file, required);
  if (!read) return read.error();
  for (const auto& [key, value] : *read) {
    if (auto st = Apply(cfg, key, value); !st) return st.error();
  }
  for (auto key : kKeys) {
    auto v = env(Upper(key));
    if (!v) continue;
    if (auto st = Apply(cfg, key, RawValue{RawValue::Kind::kScalar, *v, true}); !st) return st.error();
  }
  return cfg;
}

std::vector<KeyInfo> Keys() {
  const Config defaults;
  std::vector<KeyInfo> out;
  for (auto key : kKeys) {
    std::string value;
    if (key == "port") value = std::to_string(defaults.port);
    if (key == "storage_path") value = defaults.storage_path;
    if (key == "storage_gb") value = std::to_string(defaults.storage_gb);
    out.push_back({std::string(key), Upper(key), std::move(value)});
  }
  return out;
}

}  // namespace kestrune::config
