#include <cstddef>
#include <cstdint>

#include "lib/p2p/yamux.h"

// Hostile frames against a session, with the application reading and writing
// between pieces. A ping of ours is outstanding, so that a pong in the input
// times the round trip and lets windows grow.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kestrune::p2p::yamux;
  Session s(size % 2 == 0, SessionConfig{.initial_window = 1024, .max_window = 8192, .max_streams = 8});
  s.Ping(0);
  size_t pos = 0;
  while (pos < size) {
    const size_t n = std::min<size_t>(size - pos, 1 + data[pos] % 64);
    if (!s.Feed(kestrune::ByteView(data + pos, n))) break;
    for (const auto& e : s.TakeEvents()) {
      // Both read paths, with limits below and above the frame sizes.
      kestrune::Bytes got;
      const size_t max = 1 + data[pos] % 200;
      if (data[pos] & 1) {
        s.ReadChunk(e.stream_id, got, max);
      } else {
        s.Read(e.stream_id, got, max);
      }
      (void)s.Write(e.stream_id, kestrune::ByteView(data, std::min<size_t>(size, 50)));
      if (e.stream_id % 3 == 0) s.CloseWrite(e.stream_id);
      if (e.stream_id % 5 == 0) s.Release(e.stream_id);
    }
    (void)s.TakeOutput();
    pos += n;
  }
  (void)s.Open();
  return 0;
}
