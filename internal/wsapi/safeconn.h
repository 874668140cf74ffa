#pragma once

// Asio/Beast-heavy: include only from the gateway's own .cc files.

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "internal/router/router.h"
#include "internal/wsapi/text_as_binary.h"
#include "lib/base/error.h"

namespace kestrune::wsapi {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
// Client frames pass TextAsBinaryStream first: see text_as_binary.h.
using WsStream = websocket::stream<TextAsBinaryStream>;

inline constexpr ErrorId kErrConnClosed{"websocket: connection closed"};
inline constexpr ErrorId kErrWriteQueueFull{"websocket: write queue full, reader too slow"};

// SafeConn is one client's WebSocket with an ordered queue of whole outgoing
// messages. Any thread may queue a message; one write at a time drains the
// queue on the connection's strand. Queued bytes are bounded: a writer from
// another task that would pass the bound closes the connection instead (the
// router then falls back to the mailbox), so a client that stops reading
// cannot grow the node's memory. The bound never refuses a message into an
// empty queue, so one message of any allowed size always fits.
class SafeConn final : public router::ConnWriter, public std::enable_shared_from_this<SafeConn> {
 public:
  static constexpr size_t kMaxQueuedBytes = size_t{8} << 20;

  // `ws` must run on a strand; every operation on it happens there.
  explicit SafeConn(WsStream&& ws);

  WsStream& Stream() { return ws_; }

  // ConnWriter: queue or fail at once; never waits.
  Status WriteMessage(std::string message) override;
  // Closes the network connection at once, without a WebSocket close message.
  void Close() override;

  // The session's own writes (call on the strand): wait until the queue has
  // room, then queue. False once the connection has failed or closed.
  asio::awaitable<bool> Send(std::string message);
  // Waits (on the strand) until everything queued was written or the
  // connection failed.
  asio::awaitable<void> Flush();

  bool Closed() const;

 private:
  void PushLocked(std::string message);
  void WriteNext();
  void OnWritten(const boost::system::error_code& ec);
  void CloseNow();

  WsStream ws_;
  asio::steady_timer room_;  // cancelled whenever the queue shrinks
  mutable std::mutex mu_;
  std::deque<std::string> queue_;
  size_t queued_bytes_ = 0;
  bool writing_ = false;
  bool closed_ = false;
};

}  // namespace kestrune::wsapi
