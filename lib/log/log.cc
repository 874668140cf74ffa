#include "lib/log/log.h"

#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "lib/base/utf8.h"

namespace kestrune::log {
namespace {

// Lines for standard error wait here for the writer thread, so a slow reader
// of standard error delays only that thread, never the callers of Line. The
// queue holds at most this much text; lines beyond it are counted and a note
// says how many were lost.
constexpr size_t kMaxQueuedBytes = size_t{1} << 20;
// Under load lines come faster than a wake-up of the writer costs: once
// woken, it lets this long pass before taking the batch, so that one
// wake-up (and one write) carries the lines of many callers, who only wake
// a writer that sleeps. Far below anything a reader of the log notices.
constexpr auto kBatchLinger = std::chrono::milliseconds(2);

struct State {
  std::mutex mu;  // held only for short work: the extra writers and queueing
  std::condition_variable queued;  // wakes the writer thread
  std::condition_variable idle;    // the writer thread has written everything
  Writer primary;
  std::vector<Writer> extra;
  std::deque<std::string> queue;
  size_t queued_bytes = 0;
  uint64_t dropped = 0;
  bool writing = false;  // the writer thread is between taking and finishing a batch
  bool waiting = false;  // the writer thread sleeps on `queued`
  bool started = false;

  bool Idle() const { return queue.empty() && !writing; }
};

State& GetState() {
  static State* state = new State();  // never destroyed: threads may log during exit
  return *state;
}

void WriteStderr(std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(STDERR_FILENO, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

void WritePrimary(const Writer& primary, std::string_view line) {
  if (primary) {
    primary(line);
  } else {
    WriteStderr(line);
  }
}

// Takes whatever is queued, writes it outside the lock, and after a batch
// that the queue bound cut short, notes how many lines were lost.
void WriterLoop(State& st) {
  std::unique_lock lock(st.mu);
  for (;;) {
    st.waiting = true;
    st.queued.wait(lock, [&] { return !st.queue.empty(); });
    st.waiting = false;
    if (st.queued_bytes < kMaxQueuedBytes / 2) {
      lock.unlock();
      std::this_thread::sleep_for(kBatchLinger);
      lock.lock();
    }
    std::deque<std::string> batch;
    batch.swap(st.queue);
    st.queued_bytes = 0;
    // Lines are dropped only while the queue is full, so all of them came
    // after this batch and before anything queued later.
    const uint64_t dropped = std::exchange(st.dropped, 0);
    const Writer primary = st.primary;
    st.writing = true;
    lock.unlock();
    if (primary) {
      for (const auto& line : batch) primary(line);
    } else {
      // One write for the whole batch: under load lines arrive faster than
      // single writes would take them.
      std::string out;
      for (const auto& line : batch) out.append(line);
      WriteStderr(out);
    }
    if (dropped != 0) WritePrimary(primary, FormatLine(fmt::format("{} log lines dropped", dropped)));
    lock.lock();
    st.writing = false;
    if (st.queue.empty()) st.idle.notify_all();
  }
}

// Starts the writer thread on first use (with the caller's signal mask,
// which in the node blocks the termination signals). Called with st.mu held.
bool EnsureWriter(State& st) {
  if (st.started) return true;
  try {
    std::thread(WriterLoop, std::ref(st)).detach();
  } catch (const std::system_error&) {
    return false;
  }
  st.started = true;
  // A process that returns from main or calls exit() still gets its lines
  // out; paths that end with _Exit call Flush themselves.
  std::atexit([] { Flush(); });
  return true;
}

bool IsPrintable(char32_t cp) {
  if (cp < 0x20 || cp == 0x7F) return false;
  if (cp >= 0x80 && cp <= 0x9F) return false;  // C1 controls
  if (cp == 0xAD || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF) return false;
  if (cp >= 0x200B && cp <= 0x200F) return false;  // zero-width and direction marks
  if (cp >= 0xE000 && cp <= 0xF8FF) return false;  // private use
  if ((cp & 0xFFFE) == 0xFFFE) return false;        // non-characters
  return true;
}

}  // namespace

std::string FormatLine(std::string_view message) {
  const auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  struct tm tm {};
  localtime_r(&now, &tm);
  std::string line = fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} ", tm.tm_year + 1900, tm.tm_mon + 1,
                                 tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  line.append(message);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  return line;
}

void Line(std::string_view message) {
  std::string line = FormatLine(message);
  State& st = GetState();
  std::lock_guard lock(st.mu);
  // The extra writers (the log ring) get every line, here and in order; the
  // queue keeps that same order for the primary output.
  for (auto& w : st.extra) w(line);
  if (!EnsureWriter(st)) {
    WritePrimary(st.primary, line);  // no thread to be had: write in place
    return;
  }
  // Once a line is dropped, the rest wait for the writer to take the batch,
  // even shorter ones that would fit: the note goes after the batch, so no
  // queued line may come after a lost one.
  if (st.dropped != 0 || (!st.queue.empty() && st.queued_bytes + line.size() > kMaxQueuedBytes)) {
    ++st.dropped;
    return;
  }
  st.queued_bytes += line.size();
  st.queue.push_back(std::move(line));
  // A busy writer takes this line with its next batch; only a sleeping one
  // needs waking.
  if (st.waiting) st.queued.notify_one();
}

bool Flush(std::chrono::milliseconds limit) {
  State& st = GetState();
  std::unique_lock lock(st.mu);
  return st.idle.wait_for(lock, limit, [&] { return st.Idle(); });
}

void AddWriter(Writer writer) {
  State& st = GetState();
  std::lock_guard lock(st.mu);
  st.extra.push_back(std::move(writer));
}

void SetPrimaryWriter(Writer writer) {
  State& st = GetState();
  std::unique_lock lock(st.mu);
  // Lines logged before go to the old writer, and it is not called after
  // this returns (the caller may destroy what it captures).
  st.idle.wait(lock, [&] { return st.Idle(); });
  st.primary = std::move(writer);
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  while (!s.empty()) {
    char32_t cp = 0;
    const size_t len = DecodeUtf8(s, 0, cp);
    if (len == 0) {
      out.append(fmt::format("\\x{:02x}", static_cast<uint8_t>(s[0])));
      s.remove_prefix(1);
      continue;
    }
    switch (cp) {
      case '\a': out.append("\\a"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      case '\v': out.append("\\v"); break;
      case '\\': out.append("\\\\"); break;
      case '"': out.append("\\\""); break;
      default:
        if (IsPrintable(cp)) {
          out.append(s.substr(0, len));
        } else if (cp < 0x80) {
          out.append(fmt::format("\\x{:02x}", static_cast<unsigned>(cp)));
        } else if (cp < 0x10000) {
          out.append(fmt::format("\\u{:04x}", static_cast<unsigned>(cp)));
        } else {
          out.append(fmt::format("\\U{:08x}", static_cast<unsigned>(cp)));
        }
    }
    s.remove_prefix(len);
  }
  out.push_back('"');
  return out;
}

}  // namespace kestrune::log
