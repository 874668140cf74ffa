#pragma once

// The admin HTTP server: the API and the console on one listener. Requests
// are handled on the blocking pool (they read and write stores); the
// sockets live on the network threads.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "internal/adminapi/deps.h"
#include "lib/base/error.h"

namespace boost::asio {
class io_context;
class thread_pool;
}  // namespace boost::asio

namespace kestrune::adminapi {

class Server {
 public:
  // At most `max_connections` connections are served at once; at the cap the
  // one that has waited longest for a request is closed to admit a new one.
  Server(boost::asio::io_context& io, boost::asio::thread_pool& blocking, std::string token, Deps& deps,
         size_t max_connections = 256);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds `addr` ("host:port", "[v6]:port" or ":port" for every interface).
  Status Listen(const std::string& addr);
  uint16_t Port() const;
  // Accepts connections until Close; logs "admin server stopped: …" when
  // the listener fails.
  void Serve();
  // Logs "admin UI listening on http://<addr> (bearer-protected)" and
  // serves, or logs why it cannot.
  void ListenAndServe(const std::string& addr);
  void Close();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace kestrune::adminapi
