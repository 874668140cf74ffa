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

class TextAsBinaryStream {
 public:
  using next_layer_type = boost::beast::tcp_stream;
  using executor_type = next_layer_type::executor_type;

  explicit TextAsBinaryStream(next_layer_type&& next) : next_(std::move(next)) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  next_layer_type& next_layer() noexcept { return next_; }
  const next_layer_type& next_layer() const noexcept { return next_; }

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
    return next_.async_write_some(buffers, std::forward<Token>(token));
  }

 private:
  next_layer_type next_;
  TextAsBinaryScanner scanner_;
};

// WebSocket closing handshake: tear down the TCP stream underneath.
inline void teardown(boost::beast::role_type role, TextAsBinaryStream& s, boost::system::error_code& ec) {
  using boost::beast::websocket::teardown;
  teardown(role, s.next_layer().socket(), ec);
}

template <class TeardownHandler>
void async_teardown(boost::beast::role_type role, TextAsBinaryStream& s, TeardownHandler&& handler) {
  using boost::beast::websocket::async_teardown;
  async_teardown(role, s.next_layer().socket(), std::forward<TeardownHandler>(handler));
}

}  // namespace kestrune::wsapi
