#pragma once

// Asio/Beast-heavy: include only from the gateway's own .cc files.
//
// The session reads text and binary messages alike and decodes them with the
// lenient JSON rules (invalid UTF-8 in a string becomes U+FFFD), so a client
// frame with invalid UTF-8 is a bad frame to drop, not a reason to end the
// session. Beast validates every text message and fails the connection
// (close code 1007) with no way to turn that off. This layer sits between
// the TCP stream and the WebSocket stream and marks each incoming data frame
// that starts a text message as binary (opcode 0x1 -> 0x2, RFC 6455 section
// 5.2) before Beast parses it. Nothing else changes: continuation and control
// frames pass as they are, outgoing frames are untouched, and the payload
// bytes (masked) are never looked at.

#include <array>
#include <chrono>
#include <memory>
#include <type_traits>
#include <cstddef>
#include <cstdint>

#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/teardown.hpp>

namespace kestrune::wsapi {

// Tracks frame boundaries in the bytes read from a client and rewrites the
// opcode of text frames in place.
class TextAsBinaryScanner {
 public:
  void Scan(uint8_t* data, size_t size);

 private:
  uint8_t header_[14] = {};
  size_t header_len_ = 0;
  uint64_t payload_left_ = 0;
};

// `NextLayer` is beast::tcp_stream in the node and beast::test::stream in
// tests. The layer also notes when the WebSocket last started writing to the
// socket, so the write queue can tell a slow reader from one that stopped.
template <class NextLayer>
class TextAsBinaryStream {
 public:
  using next_layer_type = NextLayer;
  using executor_type = typename next_layer_type::executor_type;

  explicit TextAsBinaryStream(next_layer_type&& next) : next_(std::move(next)) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  next_layer_type& next_layer() noexcept { return next_; }
  const next_layer_type& next_layer() const noexcept { return next_; }

  // When the last write to the next layer started: each one starts once the
  // one before it completed, so a stale time means the peer takes nothing.
  std::chrono::steady_clock::time_point LastWriteStart() const { return last_write_start_; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code, size_t)>(
        [this, buffers, started = false](auto& self, boost::system::error_code ec = {}, size_t n = 0) mutable {
          if (!started) {
            started = true;
            next_.async_read_some(buffers, std::move(self));
            return;
          }
          size_t left = n;
          for (auto it = boost::asio::buffer_sequence_begin(buffers);
               left > 0 && it != boost::asio::buffer_sequence_end(buffers); ++it) {
            boost::asio::mutable_buffer b = *it;
            const size_t take = b.size() < left ? b.size() : left;
            scanner_.Scan(static_cast<uint8_t*>(b.data()), take);
            left -= take;
          }
          self.complete(ec, n);
        },
        token, next_);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    last_write_start_ = std::chrono::steady_clock::now();
    return next_.async_write_some(buffers, std::forward<Token>(token));
  }

 private:
  next_layer_type next_;
  TextAsBinaryScanner scanner_;
  std::chrono::steady_clock::time_point last_write_start_{};
};

// WebSocket closing handshake (RFC 6455 section 7.1.1): the server closes
// the TCP connection after the close frames. A client may still be sending,
// for instance the rest of a message that was over the size limit when the
// node answered it with close code 1009; closing a socket with unread input
// makes the kernel reset the connection, and the client then loses the close
// frame it was sent. So the sending side is shut down first and whatever
// arrives is read and discarded until the client closes, or for at most
// `kTeardownLinger`, before the socket closes.
inline constexpr auto kTeardownLinger = std::chrono::seconds(5);

template <class NextLayer>
void teardown(boost::beast::role_type role, TextAsBinaryStream<NextLayer>& s, boost::system::error_code& ec) {
  using boost::beast::websocket::teardown;
  teardown(role, s.next_layer(), ec);
}

template <class NextLayer, class TeardownHandler>
void async_teardown(boost::beast::role_type role, TextAsBinaryStream<NextLayer>& s, TeardownHandler&& handler) {
  if constexpr (!std::is_same_v<NextLayer, boost::beast::tcp_stream>) {
    using boost::beast::websocket::async_teardown;
    async_teardown(role, s.next_layer(), std::forward<TeardownHandler>(handler));
  } else {
    auto& tcp = s.next_layer();
    auto buffer = std::make_unique<std::array<char, 4096>>();
    boost::asio::async_compose<TeardownHandler, void(boost::system::error_code)>(
        [&tcp, buffer = std::move(buffer), started = false](auto& self, boost::system::error_code ec = {},
                                                             size_t = 0) mutable {
          if (!started) {
            started = true;
            boost::system::error_code ignored;
            tcp.socket().shutdown(boost::asio::socket_base::shutdown_send, ignored);
            tcp.expires_after(kTeardownLinger);
          }
          if (!ec) {
            tcp.async_read_some(boost::asio::buffer(*buffer), std::move(self));
            return;
          }
          // The client closed (eof), went away, or the linger time passed.
          tcp.close();
          self.complete(boost::system::error_code{});
        },
        handler, tcp);
  }
}

}  // namespace kestrune::wsapi
