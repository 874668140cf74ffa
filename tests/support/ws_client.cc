/*
 * Drives the client end of a WebSocket over loopback, signs login challenges with Ed25519, and
 * reads the status of raw HTTP requests. After a blocking connect and upgrade, reads and writes
 * start as asynchronous operations on a private io_context, which the calling thread runs until
 * completion or timeout. Authentication is built on those same reads and writes: it takes the
 * challenge nonce, signs it and waits for the ack. It has to come before other reads, since it
 * expects the challenge as the next message.
 */
#include "tests/support/ws_client.h"

#include <sodium.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "internal/protocol/frame.h"
#include "internal/protocol/records.h"
#include "lib/base/encoding.h"
#include "lib/json/codec.h"

namespace kestrune::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

Identity Identity::Generate() {
  // A repeated call returns 1, so generating several identities is fine; only a negative result
  // means libsodium is unusable.
  if (sodium_init() < 0) std::abort();
  Identity id;
  crypto_sign_keypair(id.pub.data(), id.priv.data());
  id.key = Base64UrlEncode(id.pub);
  return id;
}

std::string Identity::Sign(std::string_view message) const {
  std::string sig(64, '\0');
  // The length output is null because a detached Ed25519 signature is always 64 bytes.
  crypto_sign_detached(reinterpret_cast<unsigned char*>(sig.data()), nullptr,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size(), priv.data());
  return sig;
}

struct WsClient::Impl {
  // Declared before the stream that uses it, so it is constructed first and destroyed last.
  asio::io_context io;
  websocket::stream<tcp::socket> ws{io};
  beast::flat_buffer buffer;

  // Runs the operation just started until it reports into `result` or
  // `timeout` passes. False on timeout: the operation is abandoned (the
  // connection is unusable afterwards).
  bool RunFor(const std::optional<boost::system::error_code>& result, std::chrono::milliseconds timeout) {
    // A context that ran out of work stays stopped, and without the restart the next run would
    // return at once.
    io.restart();
    io.run_for(timeout);
    if (result) return true;
    boost::system::error_code ignored;
    // The pending handler refers to the caller's local result and buffers. Cancelling and then
    // running the context dry makes it finish before the caller's frame goes away.
    ws.next_layer().cancel(ignored);
    io.restart();
    io.run();
    return false;
  }
};

WsClient::WsClient() : impl_(std::make_unique<Impl>()) {}
// Defined here because the unique_ptr needs the complete Impl to delete it.
WsClient::~WsClient() = default;

bool WsClient::Connect(int port, const std::string& path) {
  boost::system::error_code ec;
  impl_->ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)),
                                 ec);
  if (ec) return false;
  // The handshake overwrites ec, so a failure to set this option does not fail the connect.
  impl_->ws.next_layer().set_option(tcp::no_delay(true), ec);
  impl_->ws.read_message_max(0);  // tests read whatever the node sends
  // One frame per message, masked 64 KiB at a time (the defaults write a
  // frame per 4 KiB).
  impl_->ws.auto_fragment(false);
  impl_->ws.write_buffer_bytes(64 * 1024);
  impl_->ws.handshake("127.0.0.1", path, ec);
  return !ec;
}

void WsClient::SetReceiveBufferSize(int bytes) {
  boost::system::error_code ec;
  // Set before connecting, so that the window the client advertises follows
  // the buffer from the start.
  if (!impl_->ws.next_layer().is_open()) impl_->ws.next_layer().open(tcp::v4(), ec);
  impl_->ws.next_layer().set_option(asio::socket_base::receive_buffer_size(bytes), ec);
}

bool WsClient::Send(const std::string& text, std::chrono::milliseconds timeout) { return Write(text, true, timeout); }

bool WsClient::SendBinary(const std::string& bytes, std::chrono::milliseconds timeout) {
  return Write(bytes, false, timeout);
}

bool WsClient::Write(const std::string& data, bool text, std::chrono::milliseconds timeout) {
  std::optional<boost::system::error_code> result;
  impl_->ws.text(text);
  impl_->ws.async_write(asio::buffer(data), [&](boost::system::error_code ec, size_t) { result = ec; });
  return impl_->RunFor(result, timeout) && !*result;
}

std::optional<std::string> WsClient::Read(std::chrono::milliseconds timeout) {
  std::optional<boost::system::error_code> result;
  impl_->ws.async_read(impl_->buffer, [&](boost::system::error_code ec, size_t) { result = ec; });
  if (!impl_->RunFor(result, timeout)) return std::nullopt;
  // A timeout has already returned above, leaving closed_ unset. An error sets it, but the code is
  // taken only after a close frame, so a dropped TCP connection leaves 0.
  if (*result) {
    closed_ = true;
    if (*result == websocket::error::closed) close_code_ = impl_->ws.reason().code;
    return std::nullopt;
  }
  std::string msg = beast::buffers_to_string(impl_->buffer.data());
  // Reads append to the buffer, so a message left in it would prefix the next one.
  impl_->buffer.consume(impl_->buffer.size());
  return msg;
}

void WsClient::Close() {
  boost::system::error_code ec;
  // Drops the TCP connection without sending a close frame.
  impl_->ws.next_layer().close(ec);
}

// Consumes one message whatever its type, so a second call waits for another message instead of
// repeating the nonce.
std::optional<std::string> WsClient::ReadChallenge() {
  auto msg = Read();
  if (!msg) return std::nullopt;
  auto frame = protocol::DecodeFrame(*msg);
  if (!frame || frame->type != "auth_challenge") return std::nullopt;
  auto ch = protocol::DecodePayload<protocol::AuthChallenge>(frame->payload);
  if (!ch) return std::nullopt;
  return ch->nonce;
}

bool WsClient::Authenticate(const Identity& id) {
  auto nonce = ReadChallenge();
  if (!nonce) return false;
  protocol::AuthResponse resp;
  resp.pubkey = id.key;
  resp.nonce = *nonce;
  const std::string sig = id.Sign(*nonce);
  resp.sig = Bytes(sig.begin(), sig.end());
  if (!Send(protocol::EncodeFrame("auth", resp))) return false;
  auto ack = Read();
  // Compared as exact text: an ack with extra fields or spaces fails.
  return ack && *ack == R"({"type":"ack"})";
}

int HttpStatus(int port, const std::string& request) {
  asio::io_context io;
  tcp::socket s(io);
  boost::system::error_code ec;
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)), ec);
  if (ec) return 0;
  asio::write(s, asio::buffer(request), ec);
  if (ec) return 0;
  std::string head;
  char c;
  while (head.find("\r\n") == std::string::npos && asio::read(s, asio::buffer(&c, 1), ec) == 1) head.push_back(c);
  // "HTTP/1.1 404 Not Found"
  if (head.size() < 12) return 0;
  // The code starts at offset 9, after "HTTP/1.1 ", so the example gives 404; text that is not a
  // number gives 0.
  return std::atoi(head.substr(9, 3).c_str());
}

}  // namespace kestrune::testing
