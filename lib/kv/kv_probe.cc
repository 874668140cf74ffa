// kv_probe PATH WAIT_MS: opens the database at PATH from a separate process
// (WAIT_MS < 0 waits without limit) and exits 0 when opened, 3 on "timeout",
// 1 on any other error. Lets tests exercise the cross-process file lock.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "lib/kv/kv.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  kestrune::kv::Options o;
  const long ms = std::strtol(argv[2], nullptr, 10);
  if (ms < 0) {
    o.lock_wait = std::nullopt;
  } else {
    o.lock_wait = std::chrono::milliseconds(ms);
  }
  auto db = kestrune::kv::Db::Open(argv[1], o);
  if (db) return 0;
  std::fprintf(stderr, "%s\n", db.error().Text().c_str());
  return db.error().Is(kestrune::kv::kErrTimeout) ? 3 : 1;
}
