#include "lib/log/log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kestrune::log {
namespace {

// Lines captured from one writer. Writers stay registered for the whole
// process, so the captures live as long.
struct Capture {
  std::mutex mu;
  std::vector<std::string> lines;

  void Add(std::string_view l) {
    std::lock_guard lock(mu);
    lines.emplace_back(l);
  }
  std::vector<std::string> Take() {
    std::lock_guard lock(mu);
    return std::exchange(lines, {});
  }
};

// Stands in for the log ring: an extra writer added once.
Capture& Ring() {
  static Capture* ring = [] {
    auto* c = new Capture;
    AddWriter([c](std::string_view l) { c->Add(l); });
    return c;
  }();
  return *ring;
}

class Log : public ::testing::Test {
 protected:
  void SetUp() override {
    Ring().Take();
    SetPrimaryWriter([this](std::string_view l) { primary_.Add(l); });
  }
  void TearDown() override { SetPrimaryWriter(nullptr); }
  Capture primary_;
};

TEST_F(Log, LinesCarryTheDatePrefixAndReachEveryWriter) {
  Printf("node signer pubkey: {}", "abc");
  Line("already terminated\n");
  ASSERT_TRUE(Flush());

  const auto primary = primary_.Take();
  ASSERT_EQ(primary.size(), 2u);
  EXPECT_EQ(primary, Ring().Take());
  const std::regex re(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} node signer pubkey: abc\n$)");
  EXPECT_TRUE(std::regex_match(primary[0], re)) << primary[0];
  EXPECT_EQ(primary[1].substr(20), "already terminated\n");
}

// The message of a line written by Logged(): "<thread> <sequence>".
std::pair<int, int> Parse(const std::string& line) {
  int t = -1, i = -1;
  std::sscanf(line.c_str() + 20, "%d %d", &t, &i);
  return {t, i};
}

// A primary output that does not take lines (a stalled reader of standard
// error) holds up nobody: loggers on other threads finish, the ring gets
// every line in their order, and once the output moves again it gets the
// lines in that same order, with a note counting those the queue bound
// dropped.
TEST_F(Log, BlockedPrimaryOutputStallsNoLogger) {
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  SetPrimaryWriter([&](std::string_view l) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return released; });
    primary_.Add(l);
  });
  auto release = [&] {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  };

  // Enough text to pass the queue bound several times over.
  constexpr int kThreads = 4, kLines = 10000;
  const std::string padding(100, 'x');
  auto logging = std::async(std::launch::async, [&] {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kLines; ++i) Printf("{} {} {}", t, i, padding);
      });
    }
    for (auto& th : threads) th.join();
  });
  // Only a deadlock guard: the loggers must finish while the output is held.
  const bool finished = logging.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  EXPECT_FALSE(Flush(std::chrono::milliseconds(10)));  // bounded, and the output is still held
  release();
  logging.wait();
  ASSERT_TRUE(finished) << "loggers waited for the blocked output";
  ASSERT_TRUE(Flush());

  const auto ring = Ring().Take();
  ASSERT_EQ(ring.size(), size_t{kThreads} * kLines);
  std::vector<int> next(kThreads, 0);
  for (const auto& l : ring) {
    auto [t, i] = Parse(l);
    ASSERT_EQ(i, next[t]++) << l;
  }

  const auto primary = primary_.Take();
  const std::regex note(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (\d+) log lines dropped\n$)");
  // Each line the output got is the ring's next one once the lines counted
  // by the notes before it are skipped.
  size_t at = 0, noted = 0, dropped = 0;
  for (const auto& l : primary) {
    if (std::smatch m; std::regex_match(l, m, note)) {
      noted += std::stoul(m[1]);
      continue;
    }
    size_t skipped = 0;
    for (; at < ring.size() && ring[at] != l; ++at) ++skipped;
    ASSERT_LT(at, ring.size()) << "out of order: " << l;
    ASSERT_EQ(skipped, noted) << "before " << l;
    dropped += std::exchange(noted, 0);
    ++at;
  }
  EXPECT_EQ(ring.size() - at, noted);
  EXPECT_GT(dropped + noted, 0u);
}

TEST(LogQuote, EscapesLikeAStringLiteral) {
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\t\r\a\b\f\v", R"("\n\t\r\a\b\f\v")"},
      {std::string("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"\xff", R"("\xff")"},
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"/ip4/1.2.3.4/tcp/x", R"("/ip4/1.2.3.4/tcp/x")"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Quote(in), want);
}

}  // namespace
}  // namespace kestrune::log
