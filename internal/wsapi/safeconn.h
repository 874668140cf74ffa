#pragma once

// Asio-heavy: include only from the gateway's own .cc files.

#include <sys/uio.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "internal/router/router.h"
#include "internal/wsapi/used_token_cache.h"
#include "lib/base/error.h"
#include "lib/websocket/parser.h"

namespace kestrune::wsapi {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

inline constexpr ErrorId kErrConnClosed{"websocket: connection closed"};
inline constexpr ErrorId kErrWriteQueueFull{"websocket: write queue full, reader too slow"};

struct SafeConnOptions {
  // Queued bytes beyond which a writer from another task closes the
  // connection instead of queuing.
  size_t max_queued_bytes = size_t{8} << 20;
  // A connection whose socket takes no bytes for this long while something
  // waits to be written is closed.
  std::chrono::steady_clock::duration write_stall = std::chrono::seconds(30);
  // Largest message read (SetReadLimit changes it); larger ones end the
  // connection with close code 1009.
  uint64_t read_limit = 16 << 10;
  // Receives, in queue order, the envelopes that were queued as delivered
  // but never written when the connection closed or failed, with the
  // connection's owner token (see SafeConn). Called on the connection's
  // strand; must not block.
  std::function<void(std::vector<router::UnsentEnvelope>, std::shared_ptr<void> owner)> on_unsent;
  // The system call that writes to the socket, for tests that make writes
  // short or fail; null is sendmsg(2) with MSG_NOSIGNAL | MSG_DONTWAIT.
  std::function<ssize_t(int fd, const iovec* iov, int count)> send;
};

// SafeConn is one client's WebSocket (RFC 6455, server side, no extensions):
// the socket, the reader of its frames, and an ordered queue of whole
// outgoing messages.
//
// Writing: any thread may queue a message. A message into an idle connection
// is written at once by the thread that queues it, without waiting (the
// socket is non-blocking): a live delivery costs the sender's thread one
// system call and wakes no other thread. Whatever the socket does not take
// stays queued and is written from the connection's strand when the socket
// has room again, many frames per system call. Queued bytes are bounded: a
// writer from another task that would pass the bound closes the connection
// instead (the router then falls back to the mailbox), so a client that
// stops reading cannot grow the node's memory; nor can it hold its queue for
// ever, since a socket that takes nothing for `write_stall` while frames wait
// closes the connection too. The bound never refuses a message into an empty
// queue, so one message of any allowed size always fits.
//
// A routed envelope is queued with its delivery facts; whatever of those was
// not written whole when the connection ends goes back through `on_unsent`,
// so an envelope the router counted as delivered is never silently dropped.
//
// Reading (on the strand, one reader): bytes are read only when the socket
// has some, into a buffer that exists only while a frame is incomplete or a
// message is being handled, so an idle connection holds no buffer at all.
// Pings are answered, a client's close is echoed; a protocol error or an
// oversized message is answered with its close code. After a close frame the
// sending side is shut down and input is drained for a bounded time before
// the socket closes, so the client reads the close frame instead of a reset.
class SafeConn final : public router::ConnWriter, public std::enable_shared_from_this<SafeConn> {
 public:
  // `socket` must be open and run on a strand; every asynchronous operation
  // on it happens there. The options are shared by many connections.
  // `owner` is kept as long as the connection and handed to on_unsent, so
  // what it keeps alive (the server's record of the connection) outlives
  // the hand-back. `already_read` holds bytes read past the upgrade request
  // (a client's first frame may come with it).
  SafeConn(tcp::socket&& socket, std::shared_ptr<const SafeConnOptions> options, std::shared_ptr<void> owner = nullptr,
           std::string_view already_read = {});
  ~SafeConn() override;
  SafeConn(const SafeConn&) = delete;
  SafeConn& operator=(const SafeConn&) = delete;

  tcp::socket::executor_type get_executor() { return socket_.get_executor(); }

  // ConnWriter: queue or fail at once; never waits.
  Status WriteMessage(std::string message) override;
  Status WriteEnvelope(std::string frame, const protocol::Envelope& env, bool is_request) override;
  // Closes the network connection at once, without a WebSocket close message.
  void Close() override;

  // Bytes that go out as they are, not as a frame (the HTTP answer to the
  // upgrade, with anything to send right after it).
  Status WriteRaw(std::string bytes);

  // The session's own writes (call on the strand): wait until the queue has
  // room, then queue. False once the connection has failed or closed.
  asio::awaitable<bool> Send(std::string message);
  // Waits (on the strand) until everything queued was written, the
  // connection failed, or `limit` passed.
  asio::awaitable<void> Flush(std::chrono::steady_clock::duration limit = std::chrono::hours(24));

  bool Closed() const;

  // The sender of an envelope with this id recently routed to this
  // connection (the last 64 are remembered), taken out of the memory; an
  // acknowledgement of a live delivery asks for it to notify the sender.
  std::optional<std::string> TakeSender(std::string_view envelope_id);

  // Reading, on the strand. The next message, valid until the next call;
  // nothing once the connection has ended (closed, failed, closed by the
  // client, or refused for a protocol error or size, each after its closing
  // handshake).
  asio::awaitable<std::optional<std::string_view>> ReadMessage();
  // The same in steps, for the session's loop: an idle session then waits
  // in WaitReadable alone, which holds far less than a coroutine frame of
  // ReadMessage would. TryRead parses what has arrived and reads what the
  // socket holds without waiting: a message (valid until the next call), a
  // need to wait, a control frame for OnControl, or the end.
  struct ReadStep {
    enum class Kind : uint8_t { kMessage, kWait, kControl, kOver };
    Kind kind = Kind::kOver;
    std::string_view message;
    websocket::Event control;
  };
  ReadStep TryRead();
  asio::awaitable<std::tuple<boost::system::error_code>> WaitReadable();
  // A ping (answered; waits for room like any writer), a close or a refusal
  // (each with its closing handshake); false when reading is over.
  asio::awaitable<bool> OnControl(websocket::Event ev);
  void SetReadLimit(uint64_t limit) { parser_.SetMaxMessage(limit); }

 private:
  static constexpr size_t kSendersRemembered = 64;
  struct Routed {
    TokenKey id;  // digest: ids are client-chosen and unbounded
    std::string from;
  };
  enum class Kind : uint8_t { kPlain, kEnvelope, kRequestEnvelope, kRaw };
  struct Item {
    std::string payload;
    uint8_t header[10];
    uint8_t header_len;
    Kind kind;
    size_t Size() const { return header_len + payload.size(); }
  };
  enum class Flushed : uint8_t { kAll, kBlocked, kFailed };

  // The bytes a client has sent and the reader has not consumed; allocated
  // only while they are needed.
  class InputBuffer {
   public:
    uint8_t* data() { return data_.get(); }
    size_t size() const { return size_; }
    size_t Room() const { return capacity_ - size_; }
    uint8_t* End() { return data_.get() + size_; }
    void Reserve(size_t capacity);
    void Append(const uint8_t* bytes, size_t n);
    void Grew(size_t n) { size_ += n; }
    // Drops the first `n` bytes; the memory goes once nothing is left.
    void Consume(size_t n);

   private:
    std::unique_ptr<uint8_t[]> data_;
    size_t size_ = 0;
    size_t capacity_ = 0;
  };

  Status Queue(std::string payload, Kind kind);
  bool Fits(size_t size) const;
  // Queues; a queue that was empty is written at once by the caller, or,
  // with `defer` (the strand only), by the strand when the caller yields it.
  void PushLocked(std::string payload, Kind kind, bool defer = false);
  // Writes what the queue holds while the socket takes it. mu_ held.
  Flushed FlushLocked();
  // After a write that left bytes queued or failed, mu_ held: the strand
  // takes over.
  void AfterFlushLocked(Flushed result);
  void WaitWritable();
  void OnWritable(const boost::system::error_code& ec);
  // Strand: ends the writer once the connection is closed, handing back
  // what was not written.
  void DrainClosed();
  void CloseNow();
  void ArmWatchdog();
  void OnWatchdog(const boost::system::error_code& ec);
  ssize_t SendSome(const iovec* iov, int count);
  // Reads what the socket holds (strand); 0 when it holds nothing now, -1
  // when the connection is over.
  ssize_t ReadSome(uint64_t frame_size);
  asio::awaitable<bool> QueueWhenRoom(std::string payload, Kind kind);
  asio::awaitable<void> CloseHandshake(std::string close_frame);

  // Made when first needed: most connections never wait for room nor for
  // the socket. Strand only.
  struct Timers {
    explicit Timers(const tcp::socket::executor_type& ex) : room(ex), watchdog(ex) {}
    asio::steady_timer room;      // cancelled whenever the queue shrinks
    asio::steady_timer watchdog;  // write progress
    bool watchdog_armed = false;
  };
  Timers& Timer();
  void CancelRoom();

  tcp::socket socket_;
  const int fd_;  // socket_'s descriptor, for writers on other threads
  const std::shared_ptr<const SafeConnOptions> options_;
  const std::shared_ptr<void> owner_;
  std::unique_ptr<Timers> timers_;

  // Reading: strand only.
  websocket::Parser parser_;
  InputBuffer input_;
  size_t input_pos_ = 0;
  bool read_done_ = false;

  mutable std::mutex mu_;
  // The queue: items_[head_..] wait; the first has `front_written_` bytes
  // on the wire already.
  std::vector<Item> items_;
  size_t head_ = 0;
  size_t front_written_ = 0;
  size_t queued_bytes_ = 0;
  std::chrono::steady_clock::time_point last_progress_;
  bool writing_ = false;  // a writer owns the queue: the queue is not empty
  bool closing_ = false;  // a close frame is queued: nothing may follow it
  bool closed_ = false;   // the socket is closed or failed
  std::vector<Routed> routed_;  // newest last; allocated on the first routed envelope
};

}  // namespace kestrune::wsapi
