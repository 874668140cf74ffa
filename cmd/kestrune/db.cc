// kestrune db stats|check|backup: a node's database files, read-only, also
// while the node runs.

#include <algorithm>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cmd/kestrune/command.h"
#include "cmd/kestrune/db_check.h"
#include "lib/json/text.h"
#include "lib/kv/store_file.h"

namespace kestrune::cli {
namespace {

constexpr std::string_view kDbUsage =
    "usage: kestrune db stats [--json] <file>\n"
    "       kestrune db check <file>\n"
    "       kestrune db backup <file> <dest>\n";

constexpr std::string_view kDbHelp =
    "Reads one database file of the node (for example messages.db under the\n"
    "storage path), read-only; the node may keep running.\n"
    "  stats   buckets, keys, key and value bytes, and page use, per bucket and in all\n"
    "          --json  the same as one JSON object\n"
    "  check   decodes every entry of the buckets the node's stores write; lists each\n"
    "          entry that does not decode and exits 1 if there is one\n"
    "  backup  writes a compacted copy of one consistent snapshot to <dest>, which\n"
    "          must not exist; <dest> appears only once the copy is complete\n";

struct Row {
  std::string name;
  uint64_t keys, key_bytes, value_bytes;
  std::string depth;
  kv::PageUse pages;
};

void PrintStats(const std::string& path, const kv::StoreStats& s, std::ostream& out) {
  const uint64_t file_pages = s.page_size ? s.file_size / s.page_size : 0;
  out << fmt::format("file          {}\n", path);
  out << fmt::format("file size     {} bytes ({} pages)\n", s.file_size, file_pages);
  out << fmt::format("page size     {} bytes\n", s.page_size);
  out << fmt::format("map size      {} bytes\n", s.map_size);
  out << fmt::format("pages used    {} (last page {}), {} of them free\n", s.last_page + 1, s.last_page, s.free_pages);
  out << fmt::format("readers       {} of {} slots\n", s.readers, s.max_readers);
  out << fmt::format("transaction   {}\n\n", s.txn_id);

  std::vector<Row> rows;
  Row total{"total", 0, 0, 0, "", {}};
  for (const auto& b : s.buckets) {
    rows.push_back(Row{b.name, b.keys, b.key_bytes, b.value_bytes, std::to_string(b.pages.depth), b.pages});
    total.keys += b.keys;
    total.key_bytes += b.key_bytes;
    total.value_bytes += b.value_bytes;
    total.pages.branch_pages += b.pages.branch_pages;
    total.pages.leaf_pages += b.pages.leaf_pages;
    total.pages.overflow_pages += b.pages.overflow_pages;
  }
  rows.push_back(Row{"(directory)", s.buckets.size() + s.not_buckets.size(), 0, 0, std::to_string(s.directory.depth),
                     s.directory});
  total.pages.branch_pages += s.directory.branch_pages;
  total.pages.leaf_pages += s.directory.leaf_pages;
  total.pages.overflow_pages += s.directory.overflow_pages;
  rows.push_back(total);

  const std::vector<std::string> head = {"bucket", "keys", "bytes", "key bytes", "value bytes",
                                         "depth",  "branch", "leaf", "overflow"};
  std::vector<std::vector<std::string>> cells;
  for (const auto& r : rows) {
    const bool dir = r.name == "(directory)";
    cells.push_back({EscapeBytes(r.name), std::to_string(r.keys),
                     dir ? "" : std::to_string(r.key_bytes + r.value_bytes), dir ? "" : std::to_string(r.key_bytes),
                     dir ? "" : std::to_string(r.value_bytes), r.depth, std::to_string(r.pages.branch_pages),
                     std::to_string(r.pages.leaf_pages), std::to_string(r.pages.overflow_pages)});
  }
  std::vector<size_t> width(head.size());
  for (size_t i = 0; i < head.size(); ++i) {
    width[i] = head[i].size();
    for (const auto& c : cells) width[i] = std::max(width[i], c[i].size());
  }
  auto line = [&](const std::vector<std::string>& c) {
    std::string l = fmt::format("{:<{}}", c[0], width[0]);
    for (size_t i = 1; i < c.size(); ++i) l += fmt::format("  {:>{}}", c[i], width[i]);
    out << l << "\n";
  };
  line(head);
  for (const auto& c : cells) line(c);
  for (const auto& name : s.not_buckets) out << fmt::format("not a bucket: \"{}\"\n", EscapeBytes(name));
}

void AppendPages(std::string& j, const kv::PageUse& p) {
  j += fmt::format("\"depth\":{},\"branch_pages\":{},\"leaf_pages\":{},\"overflow_pages\":{}", p.depth,
                   p.branch_pages, p.leaf_pages, p.overflow_pages);
}

void PrintStatsJson(const std::string& path, const kv::StoreStats& s, std::ostream& out) {
  std::string j = "{\"file\":";
  json::AppendString(j, path);
  j += fmt::format(
      ",\"file_size\":{},\"page_size\":{},\"map_size\":{},\"last_page\":{},\"free_pages\":{},\"readers\":{},"
      "\"max_readers\":{},\"txn_id\":{},\"directory\":{{",
      s.file_size, s.page_size, s.map_size, s.last_page, s.free_pages, s.readers, s.max_readers, s.txn_id);
  AppendPages(j, s.directory);
  j += "},\"buckets\":[";
  for (size_t i = 0; i < s.buckets.size(); ++i) {
    const auto& b = s.buckets[i];
    j += i ? ",{\"name\":" : "{\"name\":";
    json::AppendString(j, b.name);
    j += fmt::format(",\"keys\":{},\"key_bytes\":{},\"value_bytes\":{},", b.keys, b.key_bytes, b.value_bytes);
    AppendPages(j, b.pages);
    j += "}";
  }
  j += "],\"not_buckets\":[";
  for (size_t i = 0; i < s.not_buckets.size(); ++i) {
    if (i) j += ",";
    json::AppendString(j, s.not_buckets[i]);
  }
  j += "]}\n";
  out << j;
}

// Checks every entry of the known buckets, printing those that do not decode.
class Checker final : public kv::WalkVisitor {
 public:
  explicit Checker(std::ostream& out) : out_(out) {}

  bool BeginBucket(std::string_view name, uint64_t entries) override {
    check_ = FindEntryCheck(name);
    if (!check_) {
      unknown_.emplace_back(name, entries);
      return false;
    }
    ++buckets_;
    return true;
  }
  void Visit(std::string_view bucket, const kv::Entry& e) override {
    ++keys_;
    if (Status st = check_(e.key, e.value); !st) {
      ++bad_;
      out_ << fmt::format("bucket \"{}\" key \"{}\": {}\n", EscapeBytes(bucket), EscapeBytes(e.key),
                          EscapeBytes(st.error().Text(), false));
    }
  }
  void NotABucket(std::string_view name, const Error& why) override {
    ++bad_;
    out_ << fmt::format("directory key \"{}\": not a bucket: {}\n", EscapeBytes(name), EscapeBytes(why.Text(), false));
  }

  uint64_t Bad() const { return bad_; }
  void Summary(std::ostream& out) const {
    for (const auto& [name, n] : unknown_) {
      out << fmt::format("unknown bucket \"{}\" ({} keys): not checked\n", EscapeBytes(name), n);
    }
    out << fmt::format("checked {} keys in {} buckets: {}\n", keys_, buckets_,
                       bad_ == 0 ? std::string("all decode") : fmt::format("{} do not decode", bad_));
  }

 private:
  std::ostream& out_;
  EntryCheck check_ = nullptr;
  uint64_t buckets_ = 0;
  uint64_t keys_ = 0;
  uint64_t bad_ = 0;
  std::vector<std::pair<std::string, uint64_t>> unknown_;
};

int Fail(Io& io, std::string_view sub, const Error& e) {
  io.err << "kestrune db " << sub << ": " << e.Text() << "\n";
  return kExitFailure;
}

}  // namespace

int RunDb(std::span<const std::string_view> args, Io& io) {
  if (!args.empty() && (args[0] == "--help" || args[0] == "-h" || args[0] == "-help")) {
    io.out << kDbUsage << kDbHelp;
    return kExitOk;
  }
  if (args.empty() || (args[0] != "stats" && args[0] != "check" && args[0] != "backup")) {
    if (!args.empty()) io.err << "kestrune db: unknown subcommand \"" << args[0] << "\"\n";
    io.err << kDbUsage;
    return kExitUsage;
  }
  const std::string_view sub = args[0];
  bool as_json = false;
  std::vector<std::string> files;
  for (const std::string_view a : args.subspan(1)) {
    if (a == "--help" || a == "-h" || a == "-help") {
      io.out << kDbUsage << kDbHelp;
      return kExitOk;
    }
    if (sub == "stats" && (a == "--json" || a == "-json")) {
      as_json = true;
    } else if (a.starts_with("-") && a != "-") {
      io.err << "kestrune db " << sub << ": unexpected option " << a << "\n" << kDbUsage;
      return kExitUsage;
    } else {
      files.emplace_back(a);
    }
  }
  const size_t want = sub == "backup" ? 2 : 1;
  if (files.size() != want) {
    io.err << "kestrune db " << sub << ": " << (sub == "backup" ? "needs <file> and <dest>" : "needs one <file>")
           << "\n" << kDbUsage;
    return kExitUsage;
  }

  auto db = kv::ReadOnlyDb::Open(files[0]);
  if (!db) return Fail(io, sub, db.error());
  if (sub == "stats") {
    auto st = (*db)->Stats();
    if (!st) return Fail(io, sub, st.error());
    if (as_json) {
      PrintStatsJson(files[0], *st, io.out);
    } else {
      PrintStats(files[0], *st, io.out);
    }
    return kExitOk;
  }
  if (sub == "check") {
    Checker checker(io.out);
    if (Status st = (*db)->Walk(checker); !st) return Fail(io, sub, st.error());
    checker.Summary(io.out);
    return checker.Bad() == 0 ? kExitOk : kExitFailure;
  }
  if (Status st = (*db)->CopyCompacted(files[1]); !st) return Fail(io, sub, st.error());
  io.out << fmt::format("{}: compacted copy of {}\n", files[1], files[0]);
  return kExitOk;
}

}  // namespace kestrune::cli
