/*
 * Parses JSON text into a tree of Value objects and writes such a tree back with sorted names.
 * ValueParser descends recursively over a Reader that holds the position and the error, and
 * ParseValue adds the check that nothing follows. Object members are sorted and freed of repeats
 * when a tree is built, so Find, Erase and AppendSorted rely on that order without sorting again.
 * MarshalSorted and ItemCanonicalForm chain these steps: parse, perhaps erase, write.
 */
#include "lib/json/value.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "lib/json/reader.h"
#include "lib/json/text.h"

namespace kestrune::json {

namespace {

// Sorts by name and keeps the last of equal names: a:1, b:2, a:3 sorts to a:1, a:3, b:2, then a:1
// is skipped and the other two move down.
void SortUnique(std::vector<Value::Member>& m) {
  // Stable, so among equal names the one that came last stays last.
  std::stable_sort(m.begin(), m.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  size_t out = 0;
  for (size_t i = 0; i < m.size(); ++i) {
    if (i + 1 < m.size() && m[i + 1].first == m[i].first) continue;
    // Moving an element onto itself could lose its content, hence the test.
    if (out != i) m[out] = std::move(m[i]);
    ++out;
  }
  m.resize(out);
}

}  // namespace

Value Value::Bool(bool b) {
  Value v;
  v.kind_ = Kind::kBool;
  v.bool_ = b;
  return v;
}
Value Value::Number(double d) {
  Value v;
  v.kind_ = Kind::kNumber;
  v.number_ = d;
  return v;
}
Value Value::String(std::string s) {
  Value v;
  v.kind_ = Kind::kString;
  v.string_ = std::move(s);
  return v;
}
Value Value::Array(std::vector<Value> items) {
  Value v;
  v.kind_ = Kind::kArray;
  v.items_ = std::move(items);
  return v;
}
Value Value::Object(std::vector<Member> members) {
  Value v;
  v.kind_ = Kind::kObject;
  v.members_ = std::move(members);
  SortUnique(v.members_);
  return v;
}

// `members_` is filled for objects alone, so on another kind the search runs over an empty vector
// and gives nullptr.
const Value* Value::Find(std::string_view name) const {
  auto it = std::lower_bound(members_.begin(), members_.end(), name,
                             [](const Member& m, std::string_view n) { return m.first < n; });
  return it != members_.end() && it->first == name ? &it->second : nullptr;
}

bool Value::Erase(std::string_view name) {
  auto it = std::lower_bound(members_.begin(), members_.end(), name,
                             [](const Member& m, std::string_view n) { return m.first < n; });
  if (it == members_.end() || it->first != name) return false;
  // Closing the gap keeps the order, but pointers that Find returned into this object may no
  // longer hold.
  members_.erase(it);
  return true;
}

class ValueParser {
 public:
  explicit ValueParser(std::string_view text) : r_(text) {}

  // `v` must be a fresh Value: the null and false cases leave the defaults in place. After a
  // failure it may be half filled, and ParseValue discards it.
  bool Parse(Value& v) {
    switch (r_.Peek()) {
      case '{': {
        if (!r_.Enter('{')) return false;
        v.kind_ = Value::Kind::kObject;
        if (!r_.TryConsume('}')) {
          do {
            Value::Member m;
            if (!r_.ReadString(m.first) || !r_.Expect(':') || !Parse(m.second)) return false;
            v.members_.push_back(std::move(m));
          } while (r_.TryConsume(','));
          if (!r_.Expect('}')) return false;
        }
        r_.Leave();
        // Sorting waits for the closing brace, so text order decides which repeated name wins.
        SortUnique(v.members_);
        return true;
      }
      case '[': {
        if (!r_.Enter('[')) return false;
        v.kind_ = Value::Kind::kArray;
        if (!r_.TryConsume(']')) {
          do {
            // The element is parsed in place; nested calls grow its own vectors, not this one, so
            // the reference from back() stays valid.
            v.items_.emplace_back();
            if (!Parse(v.items_.back())) return false;
          } while (r_.TryConsume(','));
          if (!r_.Expect(']')) return false;
        }
        r_.Leave();
        return true;
      }
      case '"':
        v.kind_ = Value::Kind::kString;
        return r_.ReadString(v.string_);
      case 't':
        v.kind_ = Value::Kind::kBool;
        v.bool_ = true;
        return r_.ReadLiteral("true");
      case 'f':
        v.kind_ = Value::Kind::kBool;
        return r_.ReadLiteral("false");
      case 'n':
        return r_.ReadLiteral("null");
      // Whatever starts no other kind of value ends up here and is left to ReadNumber to reject.
      default:
        v.kind_ = Value::Kind::kNumber;
        return ParseNumber(v.number_);
    }
  }

  Reader& reader() { return r_; }

 private:
  bool ParseNumber(double& out) {
    std::string_view num;
    bool integral;
    if (!r_.ReadNumber(num, integral)) return false;
    auto res = std::from_chars(num.data(), num.data() + num.size(), out);
    if (res.ec == std::errc::result_out_of_range) {
      // from_chars reports underflow and overflow alike; strtod tells them
      // apart. Underflow reads as (signed) zero or a subnormal, overflow fails.
      std::string copy(num);
      // strtod needs a terminated string, which `num` is not: 1e400 gives infinity and fails,
      // 1e-400 gives 0 and is kept.
      const double d = std::strtod(copy.c_str(), nullptr);
      if (std::isinf(d)) return r_.Fail("number " + copy + " is out of range");
      out = d;
      return true;
    }
    return res.ec == std::errc{} || r_.Fail("bad number");
  }

  Reader r_;
};

Result<Value> ParseValue(std::string_view text) {
  ValueParser p(text);
  Value v;
  if (!p.Parse(v)) return Error::Msg(p.reader().error());
  if (!p.reader().AtEnd()) {
    p.reader().Fail("invalid character after top-level value");
    return Error::Msg(p.reader().error());
  }
  return v;
}

void AppendSorted(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull: out.append("null"); return;
    case Value::Kind::kBool: out.append(v.boolean() ? "true" : "false"); return;
    case Value::Kind::kNumber: AppendNumber(out, v.number()); return;
    case Value::Kind::kString: AppendString(out, v.string()); return;
    case Value::Kind::kArray: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : v.items()) {
        if (!first) out.push_back(',');
        first = false;
        AppendSorted(out, item);
      }
      out.push_back(']');
      return;
    }
    case Value::Kind::kObject: {
      out.push_back('{');
      bool first = true;
      for (const auto& [name, item] : v.members()) {
        if (!first) out.push_back(',');
        first = false;
        AppendString(out, name);
        out.push_back(':');
        AppendSorted(out, item);
      }
      out.push_back('}');
      return;
    }
  }
}

std::string MarshalSorted(const Value& v) {
  std::string out;
  AppendSorted(out, v);
  return out;
}

Result<std::string> MarshalSorted(std::string_view text) {
  auto v = ParseValue(text);
  if (!v) return v.error();
  return MarshalSorted(*v);
}

Result<std::string> ItemCanonicalForm(std::string_view document) {
  auto v = ParseValue(document);
  if (!v) return v.error();
  // The result is ignored: a document without the member, or one that is no object, is encoded as
  // it stands.
  v->Erase("sig_b64");
  return MarshalSorted(*v);
}

}  // namespace kestrune::json
