/*
 * Runs an io_context on a background thread, where Accept starts one Serve coroutine per
 * connection and Serve adds TLS if configured before handing the stream to Exchange. Exchange
 * handles a single request, and the connection closes when its coroutine ends. The test thread and
 * the server thread share the last request, guarded by a mutex; the handler runs on the server
 * thread.
 */
#pragma once

// Test support: an HTTP server on 127.0.0.1 for the clients under test,
// answering each request with a handler, or never answering. Header-only;
// never used by the programs.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

namespace kestrune::testing {

using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;
using HttpResponse = boost::beast::http::response<boost::beast::http::string_body>;

// A certificate and its private key, in PEM.
struct Cert {
  std::string cert_pem, key_pem;
};

// A server on 127.0.0.1 answering each request with `handler`, or never
// answering when `hang` is set; over TLS when given a certificate.
class TestServer {
 public:
  // Port 0 lets the system pick a free port, and the acceptor already listens when the constructor
  // returns, so a client may connect at once. The thread starts last: tls_ must be set before a
  // connection is served, and Accept must be queued or io_.run() would return for lack of work.
  explicit TestServer(std::function<HttpResponse(const HttpRequest&)> handler, const Cert* cert = nullptr,
                      bool hang = false)
      : handler_(std::move(handler)), hang_(hang), acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    if (cert != nullptr) {
      tls_ = std::make_unique<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
      tls_->use_certificate_chain(boost::asio::buffer(cert->cert_pem));
      tls_->use_private_key(boost::asio::buffer(cert->key_pem), boost::asio::ssl::context::pem);
    }
    boost::asio::co_spawn(io_, Accept(), boost::asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  // Without stop() the join would block, because the accept loop keeps io_ busy.
  ~TestServer() {
    io_.stop();
    thread_.join();
  }
  std::string Url(std::string_view path) const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) +
           std::string(path);
  }
  // The latest request received.
  HttpRequest Last() {
    std::lock_guard lock(mu_);
    return last_;
  }

 private:
  boost::asio::awaitable<void> Accept() {
    for (;;) {
      // as_tuple delivers errors as values instead of exceptions.
      auto [ec, sock] = co_await acceptor_.async_accept(boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec) co_return;
      boost::asio::co_spawn(io_, Serve(std::move(sock)), boost::asio::detached);
    }
  }
  boost::asio::awaitable<void> Serve(boost::asio::ip::tcp::socket sock) {
    if (tls_) {
      boost::beast::ssl_stream<boost::asio::ip::tcp::socket> stream(std::move(sock), *tls_);
      auto [ec] = co_await stream.async_handshake(boost::asio::ssl::stream_base::server,
                                                  boost::asio::as_tuple(boost::asio::use_awaitable));
      // A failed handshake, as when the client rejects the certificate, just ends the connection.
      // The stream lives in this coroutine's frame, which outlasts the awaited Exchange that
      // refers to it.
      if (!ec) co_await Exchange(stream);
    } else {
      co_await Exchange(sock);
    }
  }
  template <class Stream>
  boost::asio::awaitable<void> Exchange(Stream& stream) {
    boost::beast::flat_buffer buffer;
    HttpRequest req;
    auto [ec, n] =
        co_await boost::beast::http::async_read(stream, buffer, req, boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return;
    {
      // Stored before the answer goes out, so a client that has its response finds this request in
      // Last().
      std::lock_guard lock(mu_);
      last_ = req;
    }
    if (hang_) {
      // Holds the connection open without an answer; the destructor's stop() cuts the hour short.
      boost::asio::steady_timer forever(io_, std::chrono::hours(1));
      co_await forever.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      co_return;
    }
    HttpResponse res = handler_(req);
    // Sets Content-Length from the body, so the client can tell where it ends.
    res.prepare_payload();
    co_await boost::beast::http::async_write(stream, res, boost::asio::as_tuple(boost::asio::use_awaitable));
  }

  std::function<HttpResponse(const HttpRequest&)> handler_;
  bool hang_;
  // Declared before acceptor_, whose constructor needs it.
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::unique_ptr<boost::asio::ssl::context> tls_;
  std::thread thread_;
  std::mutex mu_;
  HttpRequest last_;
};

}  // namespace kestrune::testing
