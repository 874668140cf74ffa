#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>

#include "lib/p2p/yamux.h"

namespace kestrune::p2p::yamux {
namespace {

Bytes Hex(std::string_view h) { return HexDecode(h).value(); }

// Moves output between two sessions until both are quiet.
void Pump(Session& a, Session& b) {
  for (int i = 0; i < 100; ++i) {
    Bytes ab = a.TakeOutput(), ba = b.TakeOutput();
    if (ab.empty() && ba.empty()) return;
    ASSERT_TRUE(b.Feed(ab));
    ASSERT_TRUE(a.Feed(ba));
  }
}

bool Has(const std::vector<Event>& ev, EventType t, uint32_t id) {
  for (const auto& e : ev)
    if (e.type == t && e.stream_id == id) return true;
  return false;
}

TEST(Yamux, HeaderLayout) {
  // version 0 | type 1 (window update) | flags 0001 (SYN) | stream 3 | delta 0
  Header h{0, FrameType::kWindowUpdate, kSyn, 3, 0};
  Bytes b;
  AppendHeader(b, h);
  EXPECT_EQ(HexEncode(b), "000100010000000300000000");
  EXPECT_EQ(DecodeHeader(b).value(), h);
  EXPECT_FALSE(DecodeHeader(Hex("010000000000000000000000")));  // version 1
  EXPECT_FALSE(DecodeHeader(Hex("000400000000000000000000")));  // type 4
}

TEST(Yamux, OpenWriteHalfCloseAndRead) {
  Session client(true), server(false);
  uint32_t id = client.Open().value();
  EXPECT_EQ(id, 1u);  // the dialer opens odd ids
  // The SYN travels as a window update with delta 0.
  Bytes syn = client.TakeOutput();
  EXPECT_EQ(HexEncode(syn), "000100010000000100000000");
  ASSERT_TRUE(server.Feed(syn));
  EXPECT_TRUE(Has(server.TakeEvents(), EventType::kInbound, 1));
  // ACK back.
  Bytes ack = server.TakeOutput();
  EXPECT_EQ(HexEncode(ack), "000100020000000100000000");
  ASSERT_TRUE(client.Feed(ack));

  ASSERT_EQ(client.Write(id, AsBytes("ping")).value(), 4u);
  client.CloseWrite(id);
  EXPECT_TRUE(Has(client.TakeEvents(), EventType::kAcked, 1));
  Pump(client, server);
  Bytes got;
  EXPECT_EQ(server.Read(1, got, 100), 4u);
  EXPECT_EQ(AsText(got), "ping");
  EXPECT_TRUE(server.RemoteClosed(1));
  // The server can still answer on its half.
  ASSERT_EQ(server.Write(1, AsBytes("pong")).value(), 4u);
  server.CloseWrite(1);
  server.Release(1);  // closed both ways: no RST
  Bytes out = server.TakeOutput();
  EXPECT_EQ(out.size(), 12u + 4 + 12);
  ASSERT_TRUE(client.Feed(out));
  got.clear();
  client.Read(id, got, 100);
  EXPECT_EQ(AsText(got), "pong");
  EXPECT_TRUE(client.RemoteClosed(id));
  EXPECT_FALSE(client.Write(id, AsBytes("x")));  // after our FIN
}

TEST(Yamux, FlowControlStopsAtWindowAndResumesOnUpdate) {
  Session client(true), server(false);
  uint32_t id = client.Open().value();
  Pump(client, server);
  Bytes big(kInitialWindow + 1000, 'a');
  EXPECT_EQ(client.Write(id, big).value(), kInitialWindow);
  EXPECT_EQ(client.Write(id, AsBytes("more")).value(), 0u);  // window closed
  Pump(client, server);
  // Reading less than half the window sends no update.
  Bytes got;
  server.Read(id, got, kInitialWindow / 2 - 1);
  EXPECT_TRUE(server.TakeOutput().empty());
  server.Read(id, got, 1);
  Bytes update = server.TakeOutput();
  // window update, stream 1, delta 131072
  EXPECT_EQ(HexEncode(update), "000100000000000100020000");
  ASSERT_TRUE(client.Feed(update));
  EXPECT_TRUE(Has(client.TakeEvents(), EventType::kWritable, id));
  EXPECT_EQ(client.SendWindow(id), kInitialWindow / 2);
}

TEST(Yamux, ProtocolViolationsFailTheSessionWithGoAway) {
  struct Case {
    const char* name;
    std::string hex;
  };
  const Case cases[] = {
      {"bad version", "010000000000000100000000"},
      {"frame on stream 0", "000000000000000000000000"},
      {"stream id of our parity", "000100010000000100000000"},  // we are the client: odd ids are ours
      {"data beyond window", "000000010000000200040001"},       // 256 KiB + 1 on a new stream
      {"oversized data frame", "000000000000000201000001"},
  };
  for (const auto& c : cases) {
    Session s(true);  // client: the remote must use even ids
    // The header alone is enough to judge each: no data follows.
    EXPECT_FALSE(s.Feed(Hex(c.hex))) << c.name;
    // go away, protocol error (1)
    const std::string out = HexEncode(s.TakeOutput());
    EXPECT_TRUE(out.ends_with("000300000000000000000001")) << c.name << ": " << out;
    EXPECT_FALSE(s.Open()) << c.name;
  }
  Session dup(false);
  ASSERT_TRUE(dup.Feed(Hex("000100010000000100000000")));
  EXPECT_FALSE(dup.Feed(Hex("000100010000000100000000")));  // same id twice
}

// A data frame longer than what its stream may still send is refused when its
// header arrives, before any of its body is buffered.
TEST(Yamux, DataBeyondTheRemainingWindowIsRefusedAtItsHeader) {
  struct Case {
    const char* name;
    uint32_t first;  // bytes received (and not read) on stream 2 beforehand
    uint32_t next;   // length announced by the next data frame's header
    bool release;    // stream 2 is released before that frame
    bool ok;
  } cases[] = {
      {"fills the window exactly", 200 * 1024, 56 * 1024, false, true},
      {"one byte over the rest of the window", 200 * 1024, 56 * 1024 + 1, false, false},
      {"released stream, within a window", 0, 256 * 1024, true, true},
      {"released stream, beyond any window we grant", 0, 256 * 1024 + 1, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Session s(true);
    ASSERT_TRUE(s.Feed(Hex("000100010000000200000000")));  // stream 2 opens
    if (c.first > 0) {
      Bytes frame;
      AppendHeader(frame, Header{0, FrameType::kData, 0, 2, c.first});
      frame.resize(frame.size() + c.first);
      ASSERT_TRUE(s.Feed(frame));
    }
    if (c.release) s.Release(2);
    s.TakeOutput();
    Bytes header;
    AppendHeader(header, Header{0, FrameType::kData, 0, 2, c.next});
    EXPECT_EQ(static_cast<bool>(s.Feed(header)), c.ok);
    if (!c.ok) {
      EXPECT_EQ(HexEncode(s.TakeOutput()), "000300000000000000000001");  // go away, protocol error
    }
  }
}

// The parser takes its input in whatever pieces it comes in (the Noise
// frames it arrives in split yamux frames anywhere): headers and data cut at
// any byte give the same frames, the same events and the same bytes.
TEST(Yamux, FramesSplitAnywhereParseTheSame) {
  Session client(true);
  const uint32_t a = client.Open().value(), b = client.Open().value();
  Bytes sent_a(70000), sent_b(5);
  for (size_t i = 0; i < sent_a.size(); ++i) sent_a[i] = static_cast<uint8_t>(i * 31);
  for (size_t i = 0; i < sent_b.size(); ++i) sent_b[i] = static_cast<uint8_t>(i + 1);
  ASSERT_EQ(client.Write(a, sent_a).value(), sent_a.size());
  ASSERT_EQ(client.Write(b, sent_b).value(), sent_b.size());
  client.Ping(9);
  client.CloseWrite(a);
  const Bytes wire = client.TakeOutput();
  for (size_t piece : {size_t{1}, size_t{5}, size_t{12}, size_t{13}, size_t{4096}, size_t{65531}, wire.size()}) {
    SCOPED_TRACE(piece);
    Session server(false);
    for (size_t off = 0; off < wire.size(); off += piece) {
      ASSERT_TRUE(server.Feed(ByteView(wire).subspan(off, std::min(piece, wire.size() - off))));
    }
    const auto events = server.TakeEvents();
    EXPECT_TRUE(Has(events, EventType::kInbound, a));
    EXPECT_TRUE(Has(events, EventType::kInbound, b));
    EXPECT_TRUE(server.RemoteClosed(a));
    EXPECT_FALSE(server.RemoteClosed(b));
    Bytes got_a, got_b;
    server.Read(a, got_a, 1 << 20);
    server.Read(b, got_b, 1 << 20);
    EXPECT_EQ(got_a, sent_a);
    EXPECT_EQ(got_b, sent_b);
    // Two acknowledgements and the pong.
    EXPECT_EQ(HexEncode(server.TakeOutput()),
              "000100020000000100000000"
              "000100020000000300000000"
              "000200020000000000000009");
  }
}

// A bulk transfer from client to server over a path with a fixed round trip.
// The client sends all the credit it holds as soon as it holds it; its data
// reaches the server one round trip after the window update that allowed
// it. The server reads up to `piece` bytes of each stream every `gap`, or as
// soon as data arrives if it had none.
class Transfer {
 public:
  using Clock = std::chrono::steady_clock;
  Transfer(Clock::duration rtt, SessionConfig config = {}, int streams = 1)
      : rtt_(rtt), server_(false, WithClock(std::move(config))) {
    for (int i = 0; i < streams; ++i) ids_.push_back(client_.Open().value());
    Pump(client_, server_);
    // The server's ping times the round trip.
    server_.Ping(1);
    now_ += rtt_;
    Pump(server_, client_);
    EXPECT_EQ(server_.Rtt(), rtt_);
    Send();
  }
  const std::vector<uint32_t>& Ids() const { return ids_; }
  Session& Client() { return client_; }
  Session& Server() { return server_; }

  // Delivers what is in flight, without reading: the client then holds
  // exactly what the server still grants.
  void Settle() {
    for (auto& [at, bytes] : arrivals_) ASSERT_TRUE(server_.Feed(bytes));
    arrivals_.clear();
    ASSERT_TRUE(client_.Feed(server_.TakeOutput()));
  }

  // Runs for `d` of simulated time.
  void Run(Clock::duration d, size_t piece, Clock::duration gap) {
    const auto end = now_ + d;
    while (now_ < end) {
      bool readable = false;
      for (uint32_t id : ids_) readable |= server_.Readable(id) > 0;
      Clock::time_point at = last_read_ + gap;
      if (!readable) {
        ASSERT_FALSE(arrivals_.empty()) << "nothing in flight";
        at = std::max(at, arrivals_.front().first);
      }
      now_ = std::max(now_, at);
      while (!arrivals_.empty() && arrivals_.front().first <= now_) {
        // All of it within what was granted: never refused.
        ASSERT_TRUE(server_.Feed(arrivals_.front().second));
        arrivals_.pop_front();
      }
      for (uint32_t id : ids_) {
        ASSERT_LE(server_.Readable(id), server_.RecvWindowSize(id));
        ASSERT_LE(server_.RecvWindowSize(id), kMaxWindow);
        Bytes got;
        server_.Read(id, got, piece);
      }
      last_read_ = now_;
      ASSERT_TRUE(client_.Feed(server_.TakeOutput()));
      Send();
    }
  }

 private:
  SessionConfig WithClock(SessionConfig c) {
    c.now = [this] { return now_; };
    return c;
  }
  void Send() {
    for (uint32_t id : ids_) {
      Bytes data(client_.SendWindow(id), 'x');
      ASSERT_EQ(client_.Write(id, data).value(), data.size());
    }
    Bytes out = client_.TakeOutput();
    if (!out.empty()) arrivals_.emplace_back(now_ + rtt_, std::move(out));
  }

  const Clock::duration rtt_;
  Clock::time_point now_{};
  Clock::time_point last_read_{};
  Session client_{true};
  Session server_;
  std::vector<uint32_t> ids_;
  std::deque<std::pair<Clock::time_point, Bytes>> arrivals_;
};

// A window doubles while half of it is consumed within two round trips,
// which settles it between four and eight times the bandwidth-delay product
// (reader rate times round trip), capped at kMaxWindow; a reader too slow
// for more than the initial window keeps it.
TEST(Yamux, ReceiveWindowGrowsWithTheBandwidthDelayProduct) {
  using std::chrono::milliseconds;
  struct Case {
    const char* name;
    size_t piece;  // read every `gap`; the round trip is 10 ms
    milliseconds gap;
    milliseconds run;
    uint32_t window;  // at the end of the run
  } cases[] = {
      // Reads all there is at once: only the cap stops it.
      {"reader faster than any window", 1 << 30, milliseconds(0), milliseconds(300), kMaxWindow},
      // 64 MB/s over 10 ms is 640 KiB in flight: doubling stops past 2.5 MiB.
      {"reader at 64 KiB per ms", 64 * 1024, milliseconds(1), milliseconds(3000), 4 * 1024 * 1024},
      // 3.2 MB/s is 32 KiB in flight, far below the initial window.
      {"reader at 64 KiB per 20 ms", 64 * 1024, milliseconds(20), milliseconds(3000), kInitialWindow},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Transfer t(milliseconds(10));
    t.Run(c.run, c.piece, c.gap);
    EXPECT_EQ(t.Server().RecvWindowSize(t.Ids()[0]), c.window);
  }
}

// Without a measured round trip there is no bandwidth-delay product to
// match: the window stays as it is.
TEST(Yamux, ReceiveWindowKeepsItsSizeUntilAPingWasAnswered) {
  Session client(true), server(false);
  const uint32_t id = client.Open().value();
  Pump(client, server);
  server.Ping(1);
  server.TakeOutput();  // lost: no pong
  for (int i = 0; i < 20; ++i) {
    Bytes data(client.SendWindow(id), 'x');
    ASSERT_EQ(client.Write(id, data).value(), kInitialWindow);
    ASSERT_TRUE(server.Feed(client.TakeOutput()));
    Bytes got;
    server.Read(id, got, data.size());
    ASSERT_TRUE(client.Feed(server.TakeOutput()));
  }
  EXPECT_EQ(server.RecvWindowSize(id), kInitialWindow);
}

// Growth never makes us refuse what we granted (every transfer above sends
// all of it), and a frame one byte beyond the grant is still refused on its
// header, on a live stream as on one we released (whose remote may still
// have the largest window we granted in flight).
TEST(Yamux, GrownWindowsKeepTheGrantExact) {
  constexpr uint32_t kCap = 1 << 20;
  struct Case {
    const char* name;
    bool release;
    uint32_t over;  // bytes beyond the grant
    bool ok;
  } cases[] = {
      {"live stream, all of the grant", false, 0, true},
      {"live stream, one byte over", false, 1, false},
      {"released stream, the largest window", true, 0, true},
      {"released stream, one byte over", true, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Transfer t(std::chrono::milliseconds(10), SessionConfig{.max_window = kCap});
    const uint32_t id = t.Ids()[0];
    t.Run(std::chrono::milliseconds(100), 1 << 30, std::chrono::milliseconds(0));
    ASSERT_EQ(t.Server().RecvWindowSize(id), kCap);
    t.Settle();
    Bytes got;
    t.Server().Read(id, got, kCap / 2);
    ASSERT_TRUE(t.Client().Feed(t.Server().TakeOutput()));
    uint32_t grant = t.Client().SendWindow(id);
    ASSERT_EQ(grant, kCap / 2);
    if (c.release) {
      t.Server().Release(id);
      grant = kCap;
    }
    t.Server().TakeOutput();
    Bytes header;
    AppendHeader(header, Header{0, FrameType::kData, 0, id, grant + c.over});
    EXPECT_EQ(static_cast<bool>(t.Server().Feed(header)), c.ok);
  }
}

// The windows of all streams on a session grow by at most `max_growth`
// together; a released stream gives its growth back.
TEST(Yamux, WindowGrowthIsBoundedPerSession) {
  constexpr uint64_t kBudget = 3 * kInitialWindow;
  Transfer t(std::chrono::milliseconds(10), SessionConfig{.max_growth = kBudget}, 2);
  const uint32_t a = t.Ids()[0], b = t.Ids()[1];
  t.Run(std::chrono::milliseconds(100), 1 << 30, std::chrono::milliseconds(0));
  Session& s = t.Server();
  EXPECT_EQ(s.Growth(), kBudget);
  EXPECT_EQ(s.RecvWindowSize(a) + s.RecvWindowSize(b), 2 * kInitialWindow + kBudget);
  s.Release(a);
  EXPECT_EQ(s.Growth(), s.RecvWindowSize(b) - kInitialWindow);
}

TEST(Yamux, PingResetGoAwayAndStreamLimit) {
  Session s(false, SessionConfig{.max_streams = 1});
  // ping SYN with opaque 7 → ping ACK with 7
  ASSERT_TRUE(s.Feed(Hex("000200010000000000000007")));
  EXPECT_EQ(HexEncode(s.TakeOutput()), "000200020000000000000007");
  ASSERT_TRUE(s.Feed(Hex("000100010000000100000000")));  // stream 1 opens
  s.TakeOutput();
  ASSERT_TRUE(s.Feed(Hex("000100010000000300000000")));  // stream 3: over the limit
  EXPECT_EQ(HexEncode(s.TakeOutput()), "000100080000000300000000");  // RST
  ASSERT_TRUE(s.Feed(Hex("000000080000000100000000")));  // remote resets stream 1
  EXPECT_TRUE(Has(s.TakeEvents(), EventType::kReset, 1));
  EXPECT_TRUE(s.IsReset(1));
  EXPECT_FALSE(s.Write(1, AsBytes("x")));
  s.Release(1);
  EXPECT_TRUE(s.TakeOutput().empty());  // no RST for a stream the remote reset
  ASSERT_TRUE(s.Feed(Hex("000300000000000000000000")));  // go away, normal
  EXPECT_TRUE(s.RemoteWentAway());
  EXPECT_FALSE(s.Open());
  // Data for a stream that no longer exists is dropped quietly.
  EXPECT_TRUE(s.Feed(Hex("00000000000000010000000178")));
}

// Received data is queued per frame; reads of any size must give back the
// byte stream exactly, across frame boundaries, whether they copy (Read) or
// hand over whole frames (ReadChunk), and tiny frames must not each cost a
// buffer of their own.
TEST(Yamux, ReadsReassembleTheStreamAcrossFrames) {
  // Frame sizes the client sends; the `max` of the server's reads, cycled.
  struct Case {
    const char* name;
    std::vector<size_t> frames;
    std::vector<size_t> reads;
    bool chunk;
  } cases[] = {
      {"exact frames, chunked", {1000, 70000, 5}, {1000, 65536, 4464, 5}, true},
      {"reads straddle frames", {3, 5, 9000, 1}, {2, 4, 9002, 1}, false},
      {"chunk larger than frames", {20000, 20000, 1}, {65536, 65536, 65536}, true},
      {"chunk smaller than frame", {9000, 10}, {4000, 65536, 65536, 65536}, true},
      {"one read takes everything", {1, 2, 3, 4096, 70000}, {1 << 20}, false},
      {"many tiny frames", std::vector<size_t>(3000, 1), {1000, 1000, 1000}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Session client(true), server(false);
    const uint32_t id = client.Open().value();
    Pump(client, server);
    Bytes sent;
    for (size_t n : c.frames) {
      Bytes frame(n);
      for (auto& b : frame) b = static_cast<uint8_t>(sent.size() + (&b - frame.data()) * 7);
      ASSERT_EQ(client.Write(id, frame).value(), n);
      sent.insert(sent.end(), frame.begin(), frame.end());
      ASSERT_TRUE(server.Feed(client.TakeOutput()));
    }
    EXPECT_EQ(server.Readable(id), sent.size());
    Bytes got;
    // Reads cycle through `reads` until nothing is left.
    for (size_t i = 0; server.Readable(id) > 0 && i < 10000; ++i) {
      const size_t max = c.reads[i % c.reads.size()];
      Bytes part;
      const size_t before = server.Readable(id);
      const size_t n = c.chunk ? server.ReadChunk(id, part, max) : server.Read(id, part, max);
      EXPECT_EQ(n, part.size());
      EXPECT_LE(n, max);
      EXPECT_GT(n, 0u);
      if (!c.chunk) {
        EXPECT_EQ(n, std::min(max, before));
      }
      EXPECT_EQ(server.Readable(id), before - n);
      got.insert(got.end(), part.begin(), part.end());
    }
    EXPECT_EQ(server.Readable(id), 0u);
    EXPECT_EQ(got, sent);
  }
}

}  // namespace
}  // namespace kestrune::p2p::yamux
