#pragma once

// Asio/Beast-heavy: include only from the gateway's own .cc files.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "internal/router/router.h"
#include "internal/wsapi/text_as_binary.h"
#include "internal/wsapi/used_token_cache.h"
#include "lib/base/error.h"

namespace kestrune::wsapi {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
// Client frames pass TextAsBinaryStream first: see text_as_binary.h.
using WsStream = websocket::stream<TextAsBinaryStream<beast::tcp_stream>>;

inline constexpr ErrorId kErrConnClosed{"websocket: connection closed"};
inline constexpr ErrorId kErrWriteQueueFull{"websocket: write queue full, reader too slow"};

struct SafeConnOptions {
  // Queued bytes beyond which a writer from another task closes the
  // connection instead of queuing.
  size_t max_queued_bytes = size_t{8} << 20;
  // A connection whose socket takes no bytes for this long while something
  // waits to be written is closed.
  std::chrono::steady_clock::duration write_stall = std::chrono::seconds(30);
  // Receives, in queue order, the envelopes that were queued as delivered
  // but never written when the connection closed or failed. Called on the
  // connection's strand; must not block.
  std::function<void(std::vector<router::UnsentEnvelope>)> on_unsent;
};

// SafeConn is one client's WebSocket with an ordered queue of whole outgoing
// messages. Any thread may queue a message; one write at a time drains the
// queue on the connection's strand. Queued bytes are bounded: a writer from
// another task that would pass the bound closes the connection instead (the
// router then falls back to the mailbox), so a client that stops reading
// cannot grow the node's memory; nor can it hold its queue for ever, since a
// write that makes no progress for `write_stall` closes the connection too.
// The bound never refuses a message into an empty queue, so one message of
// any allowed size always fits.
//
// A routed envelope is queued with its delivery facts; whatever of those was
// not written when the connection ends goes back through `on_unsent`, so an
// envelope the router counted as delivered is never silently dropped.
//
// `Ws` is WsStream in the node; tests use a WebSocket over Beast's test
// stream. The member definitions are in safeconn_impl.h.
template <class Ws>
class BasicSafeConn final : public router::ConnWriter, public std::enable_shared_from_this<BasicSafeConn<Ws>> {
 public:
  // `ws` must run on a strand (or a single-threaded context); every
  // operation on it happens there.
  BasicSafeConn(Ws&& ws, SafeConnOptions options);

  Ws& Stream() { return ws_; }

  // ConnWriter: queue or fail at once; never waits.
  Status WriteMessage(std::string message) override;
  Status WriteEnvelope(std::string frame, const protocol::Envelope& env, bool is_request) override;
  // Closes the network connection at once, without a WebSocket close message.
  void Close() override;

  // The session's own writes (call on the strand): wait until the queue has
  // room, then queue. False once the connection has failed or closed.
  asio::awaitable<bool> Send(std::string message);
  // Waits (on the strand) until everything queued was written or the
  // connection failed.
  asio::awaitable<void> Flush();

  bool Closed() const;

  // The sender of an envelope with this id recently routed to this
  // connection (the last 64 are remembered), taken out of the memory; an
  // acknowledgement of a live delivery asks for it to notify the sender.
  std::optional<std::string> TakeSender(std::string_view envelope_id);

 private:
  static constexpr size_t kSendersRemembered = 64;
  struct Routed {
    TokenKey id;  // digest: ids are client-chosen and unbounded
    std::string from;
  };

  enum class Kind : uint8_t { kPlain, kEnvelope, kRequestEnvelope };
  struct Item {
    std::string frame;
    Kind kind;
  };

  Status Queue(std::string frame, Kind kind);
  void PushLocked(std::string frame, Kind kind);
  void WriteNext();
  void OnWritten(const boost::system::error_code& ec);
  void CloseNow();
  void ArmWatchdog();
  void OnWatchdog(const boost::system::error_code& ec);

  Ws ws_;
  const SafeConnOptions options_;
  asio::steady_timer room_;      // cancelled whenever the queue shrinks
  asio::steady_timer watchdog_;  // write progress; strand only
  bool watchdog_armed_ = false;  // strand only
  mutable std::mutex mu_;
  std::deque<Item> queue_;
  size_t queued_bytes_ = 0;
  bool writing_ = false;
  bool closed_ = false;
  std::vector<Routed> routed_;  // newest last; allocated on the first routed envelope
};

using SafeConn = BasicSafeConn<WsStream>;
extern template class BasicSafeConn<WsStream>;

}  // namespace kestrune::wsapi
