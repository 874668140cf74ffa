#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "lib/base/encoding.h"
#include "lib/base/error.h"
#include "lib/p2p/multiaddr.h"
#include "lib/p2p/peer_id.h"

namespace kestrune::p2p {

template <class T>
using Task = boost::asio::awaitable<T>;
using Duration = std::chrono::steady_clock::duration;

inline constexpr ErrorId kErrTimeout{"timeout"};
inline constexpr ErrorId kErrStreamReset{"stream reset"};
inline constexpr ErrorId kErrConnClosed{"connection closed"};
inline constexpr ErrorId kErrHostClosed{"host closed"};
inline constexpr ErrorId kErrNoAddresses{"no addresses"};
inline constexpr ErrorId kErrProtocolNotSupported{"protocol not supported"};
inline constexpr ErrorId kErrResourceLimit{"resource limit exceeded"};

class StreamImpl;

// Stream is a handle to one yamux stream after its protocol was negotiated.
// Copies share the stream; when the last handle goes, a stream not closed in
// both directions is reset. Methods may be called from any executor.
class Stream {
 public:
  Stream() = default;
  explicit Stream(std::shared_ptr<StreamImpl> impl) : impl_(std::move(impl)) {}

  // Up to `max` bytes, at least one; an empty result means the remote closed
  // its side (EOF). Errors: kErrStreamReset, kErrConnClosed, kErrTimeout.
  Task<Result<Bytes>> Read(size_t max = 64 * 1024);
  // Exactly `n` bytes; EOF before that is an error. Memory follows the bytes
  // received, so `n` may come from the peer.
  Task<Result<Bytes>> ReadFull(size_t n);
  // Everything until EOF, refusing more than `limit` bytes.
  Task<Result<Bytes>> ReadAll(size_t limit);
  // Returns once every byte is handed to the connection; waits for the
  // peer's flow-control window, and while the connection's output is backed
  // up, as needed.
  Task<Status> Write(ByteView data);
  // Half-close: the peer reads EOF; we may still read.
  Task<Status> CloseWrite();
  // Abort both directions.
  void Reset();

  // Deadlines for future and pending reads/writes (absolute, steady clock).
  void SetDeadline(Duration from_now);
  void SetReadDeadline(Duration from_now);
  void SetWriteDeadline(Duration from_now);

  // The strand every operation of this stream runs on. A coroutine that
  // does several operations in a row runs there (co_spawn) to save a hop
  // per operation.
  boost::asio::any_io_executor Executor() const;

  const std::string& Protocol() const;
  const PeerId& RemotePeer() const;
  const Multiaddr& RemoteAddr() const;
  explicit operator bool() const { return impl_ != nullptr; }

 private:
  friend struct StreamAccess;
  std::shared_ptr<StreamImpl> impl_;
};

using StreamHandler = std::function<Task<void>(Stream)>;

}  // namespace kestrune::p2p
