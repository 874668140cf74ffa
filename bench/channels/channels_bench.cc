// The cost of publishing one post into a full channel beside the same into
// an empty one, measured in the same run on the same database:
//
//   channels_bench [--quick] [--dir DIR] [--iterations N]
//
// One database holds two channels whose signed version-0 snapshots are in
// the channel store: "full" with 10,000 posts (the per-channel limit) and
// "empty". Each round publishes one new post into each, in alternating
// order, through posts::Store::Put (typed reading, signature check, the
// admin lookup, one durable commit). The post into "full" is newer than all
// others, so it evicts the oldest and the channel stays at 10,000; the post
// into "empty" is removed again (DeleteChannel) outside the timed section.
// Every document is signed before the first round. Prints the median and
// mean microseconds per publication of each case and full/empty (target:
// at most 2x).
//
// The database lives under DIR (default: the temporary directory), which
// should be on the disk whose commit cost is of interest.
#include <sodium.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <numeric>
#include <string>
#include <system_error>
#include <vector>

#include "internal/channels/store.h"
#include "internal/crypto/test_documents.h"
#include "internal/crypto/test_keys.h"
#include "internal/posts/store.h"
#include "lib/kv/kv.h"

using namespace kestrune;
using crypto::testing::SignatureText;
using crypto::testing::SignItem;
using crypto::testing::TestKey;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kFull = "full";
constexpr std::string_view kEmpty = "empty";
constexpr int64_t kCreatedAt = 1700000000000;

std::string SnapshotText(std::string_view channel, const TestKey& admin) {
  return std::string(R"({"channel_id":")") + std::string(channel) +
         R"(","name":"Bench","description":"publication cost","created_at_ms":1700000000000,)"
         R"("created_by_pub_key":")" +
         admin.pub_b64 + R"(","version":0,"admins":[")" + admin.pub_b64 +
         R"("],"comments_enabled":true,"signed_by_admin_pub_key":")" + admin.pub_b64 +
         R"(","signed_at_ms":1700000000001})";
}

// A new post (version 1) by `admin` with a text of a typical length.
std::string PostText(std::string_view channel, const std::string& id, const TestKey& admin, int64_t created_ms) {
  static const std::string kText(200, 't');
  const std::string doc = std::string(R"({"post_id":")") + id + R"(","channel_id":")" + std::string(channel) +
                          R"(","author_pub_key":")" + admin.pub_b64 + R"(","version":1,"text":")" + kText +
                          R"(","created_at_ms":)" + std::to_string(created_ms) + R"(,"signed_by_pub_key":")" +
                          admin.pub_b64 + R"(","signed_at_ms":)" + std::to_string(created_ms) + "}";
  return SignItem(admin, doc);
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t mid = v.size() / 2;
  return v.size() % 2 ? v[mid] : (v[mid - 1] + v[mid]) / 2;
}

double Mean(const std::vector<double>& v) {
  return v.empty() ? 0 : std::accumulate(v.begin(), v.end(), 0.0) / static_cast<double>(v.size());
}

[[noreturn]] void Fail(const char* what, const Error& e) {
  std::fprintf(stderr, "channels_bench: %s: %s\n", what, std::string(e.Text()).c_str());
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  int iterations = 1000;
  std::string root = std::filesystem::temp_directory_path().string();
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--quick")) {
      iterations = 150;
    } else if (!std::strcmp(argv[i], "--dir") && i + 1 < argc) {
      root = argv[++i];
    } else if (!std::strcmp(argv[i], "--iterations") && i + 1 < argc) {
      iterations = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: %s [--quick] [--dir DIR] [--iterations N]\n", argv[0]);
      return 2;
    }
  }
  if (iterations < 1) return 2;
  if (sodium_init() < 0) return 1;
  constexpr int kWarmup = 10;
  const int rounds = kWarmup + iterations;

  std::string tmpl = root + "/channels-bench-XXXXXX";
  if (!mkdtemp(tmpl.data())) {
    std::fprintf(stderr, "mkdtemp %s: %s\n", tmpl.c_str(), std::strerror(errno));
    return 1;
  }
  struct Cleanup {
    std::string dir;
    ~Cleanup() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } cleanup{tmpl};

  const TestKey admin(1);
  auto db = kv::Db::Open(tmpl + "/channels.db");
  if (!db) Fail("open database", db.error());
  auto channels = channels::Store::New(**db);
  if (!channels) Fail("channel store", channels.error());
  for (std::string_view ch : {kFull, kEmpty}) {
    const std::string snapshot = SnapshotText(ch, admin);
    if (auto put = (*channels)->Put(snapshot, SignatureText(admin, snapshot)); !put) Fail("channel state", put.error());
  }

  // The full channel, written straight into the "posts" bucket in one
  // transaction; opening the post store then builds its index and counts.
  const auto fill_start = Clock::now();
  const Status filled = (*db)->Update([&](kv::Txn& txn) -> Status {
    if (auto st = txn.CreateBucketIfNotExists(posts::kBucket); !st) return st;
    for (int64_t i = 0; i < posts::kMaxPerChannel; ++i) {
      const std::string id = "old" + std::to_string(i);
      const int64_t created = kCreatedAt + i;
      if (auto st = txn.Put(posts::kBucket, posts::PostKey(kFull, created, id), PostText(kFull, id, admin, created));
          !st) {
        return st;
      }
    }
    return Ok();
  });
  if (!filled) Fail("fill", filled.error());
  auto store = posts::Store::New(**db, **channels);
  if (!store) Fail("post store", store.error());
  auto count = (*store)->Count();
  if (!count || *count != static_cast<uint64_t>(posts::kMaxPerChannel)) {
    std::fprintf(stderr, "channels_bench: the full channel holds %llu posts\n",
                 count ? static_cast<unsigned long long>(*count) : 0ULL);
    return 1;
  }

  std::vector<std::string> into_full, into_empty;
  for (int i = 0; i < rounds; ++i) {
    const std::string id = "new" + std::to_string(i);
    into_full.push_back(PostText(kFull, id, admin, kCreatedAt + posts::kMaxPerChannel + i));
    into_empty.push_back(PostText(kEmpty, id, admin, kCreatedAt + i));
  }
  std::fprintf(stderr, "channels_bench: %d posts written and indexed, %d documents signed in %.1fs\n",
               static_cast<int>(posts::kMaxPerChannel), 2 * rounds,
               std::chrono::duration<double>(Clock::now() - fill_start).count());

  std::vector<double> full_us, empty_us;
  auto publish = [&](const std::string& doc, std::vector<double>* out) {
    const auto t0 = Clock::now();
    auto put = (*store)->Put(doc);
    const auto t1 = Clock::now();
    if (!put) Fail("publish", put.error());
    if (out) out->push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  };
  for (int i = 0; i < rounds; ++i) {
    std::vector<double>* full_out = i < kWarmup ? nullptr : &full_us;
    std::vector<double>* empty_out = i < kWarmup ? nullptr : &empty_us;
    // Alternating order, so that neither case always follows the other's
    // commit.
    if (i % 2 == 0) publish(into_full[static_cast<size_t>(i)], full_out);
    publish(into_empty[static_cast<size_t>(i)], empty_out);
    if (i % 2 == 1) publish(into_full[static_cast<size_t>(i)], full_out);
    if (auto st = (*store)->DeleteChannel(kEmpty); !st) Fail("empty the channel", st.error());
  }

  count = (*store)->Count();
  if (!count || *count != static_cast<uint64_t>(posts::kMaxPerChannel)) {
    std::fprintf(stderr, "channels_bench: the full channel ended with %llu posts\n",
                 count ? static_cast<unsigned long long>(*count) : 0ULL);
    return 1;
  }
  const double full_median = Median(full_us), empty_median = Median(empty_us);
  std::printf("post_publish_empty median=%.1f mean=%.1f us/publication (%d)\n", empty_median, Mean(empty_us),
              iterations);
  std::printf("post_publish_full  median=%.1f mean=%.1f us/publication (%d, channel at %lld posts)\n", full_median,
              Mean(full_us), iterations, static_cast<long long>(posts::kMaxPerChannel));
  std::printf("post_publish full/empty ratio=%.3f (median), %.3f (mean); target <= 2x\n",
              empty_median > 0 ? full_median / empty_median : 0,
              Mean(empty_us) > 0 ? Mean(full_us) / Mean(empty_us) : 0);
  return 0;
}
