// Media blobs through a real node's WebSocket beside raw durable LMDB
// writes and reads of the same sizes, in the same run and directory:
//
//   media_bench [--quick] [--dir DIR]
//
// One client uploads blobs of each size (1, 8 and 32 MiB; --quick: 1 and
// 8 MiB) and fetches each back; an upload is timed from sending the frame
// to its media_upload_ack, a fetch from sending media_fetch to the whole
// media_blob frame. The baseline puts the same blobs into an LMDB database
// of its own, one durable commit each, and reads each back into a copy.
// Prints MB/s of blob bytes for each and the ratio node/raw (target ≥ 0.5).
#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "lib/base/encoding.h"
#include "lib/base/test_dir.h"
#include "lib/kv/kv.h"
#include "tests/support/client_records.h"
#include "tests/support/process.h"
#include "tests/support/ws_client.h"

using namespace kestrune;
using Steady = std::chrono::steady_clock;

namespace {

double Seconds(Steady::duration d) { return std::chrono::duration<double>(d).count(); }

// Sends `frame` and waits for a reply of `want` type; false on anything else.
bool RoundTrip(testing::WsClient& c, const std::string& frame, const std::string& want) {
  if (!c.Send(frame, std::chrono::seconds(120))) return false;
  auto reply = c.Read(std::chrono::seconds(120));
  return reply && reply->find("\"type\":\"" + want + "\"") != std::string::npos;
}

struct Totals {
  double bytes = 0, up = 0, down = 0, raw_write = 0, raw_read = 0;
};

}  // namespace

int main(int argc, char** argv) {
  bool quick = false;
  std::string dir_arg;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--quick") {
      quick = true;
    } else if (a == "--dir" && i + 1 < argc) {
      dir_arg = argv[++i];
    } else {
      std::fprintf(stderr, "usage: media_bench [--quick] [--dir DIR]\n");
      return 2;
    }
  }
  if (sodium_init() < 0) return 1;
  if (!dir_arg.empty()) setenv("TMPDIR", dir_arg.c_str(), 1);
  testing::TempDir dir;

  const int port = testing::FreeNodePort();
  testing::ProcessOptions o;
  o.env = {{"PORT", std::to_string(port)}, {"STORAGE_PATH", dir / "data"}};
  o.unset_env = {"ADMIN_TOKEN", "STORAGE_GB"};
  o.cwd = dir.Path();
  o.output_file = dir / "node.log";
  testing::Process node(NODE_BINARY, o);
  const testing::Identity me = testing::Identity::Generate();
  testing::WsClient client;
  bool connected = false;
  for (int i = 0; i < 500 && !connected; ++i) {
    connected = client.Connect(port);
    if (!connected) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!connected || !client.Authenticate(me)) {
    std::fprintf(stderr, "media_bench: cannot reach the node\n");
    return 1;
  }
  auto raw_db = kv::Db::Open(dir / "raw.db");
  if (!raw_db || !(*raw_db)->EnsureBuckets({"raw"})) return 1;

  const std::vector<size_t> sizes =
      quick ? std::vector<size_t>{1u << 20, 8u << 20} : std::vector<size_t>{1u << 20, 8u << 20, 32u << 20};
  const int reps = quick ? 4 : 8;
  std::printf("%-8s %12s %12s %7s %12s %12s %7s\n", "size", "upload MB/s", "raw write", "ratio", "fetch MB/s",
              "raw read", "ratio");
  Totals all;
  for (size_t size : sizes) {
    Totals t;
    for (int r = 0; r < reps; ++r) {
      std::string blob(size, '\0');
      randombytes_buf(blob.data(), blob.size());
      const std::string id = testing::MediaId(blob);
      const std::string b64 = Base64StdEncode(AsBytes(blob));
      const std::string up_sig = Base64UrlEncode(AsBytes(me.Sign(id + testing::Int64BE(static_cast<int64_t>(size)))));
      const std::string up = R"({"type":"media_upload","payload":{"media_id":")" + id + R"(","blob_b64":")" + b64 +
                             R"(","size_bytes":)" + std::to_string(size) + R"(,"sig":")" + up_sig + R"("}})";
      const int64_t now = std::time(nullptr);
      const std::string fetch_sig = Base64UrlEncode(AsBytes(me.Sign(id + testing::Int64BE(now))));
      const std::string fetch = R"({"type":"media_fetch","payload":{"media_id":")" + id + R"(","sig":")" + fetch_sig +
                                R"(","ts":)" + std::to_string(now) + "}}";

      auto t0 = Steady::now();
      if (!RoundTrip(client, up, "media_upload_ack")) return std::fprintf(stderr, "upload failed\n"), 1;
      auto t1 = Steady::now();
      if (!RoundTrip(client, fetch, "media_blob")) return std::fprintf(stderr, "fetch failed\n"), 1;
      auto t2 = Steady::now();
      if (!(*raw_db)->Update([&](kv::Txn& txn) { return txn.Put("raw", id, blob); })) return 1;
      auto t3 = Steady::now();
      std::string copy;
      (void)(*raw_db)->View([&](kv::Txn& txn) -> Status {
        auto v = txn.Get("raw", id);
        if (v && *v) copy.assign(**v);
        return Ok();
      });
      auto t4 = Steady::now();
      if (copy.size() != size) return 1;
      t.bytes += static_cast<double>(size);
      t.up += Seconds(t1 - t0);
      t.down += Seconds(t2 - t1);
      t.raw_write += Seconds(t3 - t2);
      t.raw_read += Seconds(t4 - t3);
    }
    const double mb = t.bytes / 1e6;
    std::printf("%4zu MiB %12.1f %12.1f %7.2f %12.1f %12.1f %7.2f\n", size >> 20, mb / t.up, mb / t.raw_write,
                t.raw_write / t.up, mb / t.down, mb / t.raw_read, t.raw_read / t.down);
    all.bytes += t.bytes;
    all.up += t.up;
    all.down += t.down;
    all.raw_write += t.raw_write;
    all.raw_read += t.raw_read;
  }
  const double mb = all.bytes / 1e6;
  std::printf("%-8s %12.1f %12.1f %7.2f %12.1f %12.1f %7.2f\n", "all", mb / all.up, mb / all.raw_write,
              all.raw_write / all.up, mb / all.down, mb / all.raw_read, all.raw_read / all.down);
  node.Stop();
  return 0;
}
