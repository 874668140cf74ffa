#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "lib/p2p/async.h"
#include "lib/p2p/connection.h"
#include "lib/p2p/stream.h"

// Streams between the connection and the application (internal to lib/p2p):
// protocol negotiation on new streams and the host's handler table.
namespace kestrune::p2p {

// The host's protocol handlers. Thread-safe.
class HandlerTable {
 public:
  void Set(const std::string& protocol, StreamHandler handler);
  void Remove(const std::string& protocol);
  StreamHandler Find(std::string_view protocol) const;
  std::vector<std::string> Protocols() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, StreamHandler, std::less<>> handlers_;
};

struct StreamAccess {
  static const std::shared_ptr<StreamImpl>& Impl(const Stream& s) { return s.impl_; }
};

// Opens a stream on `c` and agrees with the remote on the first of
// `protocols` it serves, before `deadline`. Runs on the connection's strand.
Task<Result<Stream>> OpenNegotiatedStream(std::shared_ptr<Connection> c, std::vector<std::string> protocols,
                                          TimePoint deadline);

// Serves a stream the remote opened: answers its protocol proposals within
// `negotiate_timeout`, then runs the handler of the protocol chosen. Runs on
// the connection's strand; whatever the handler throws is logged and ends
// only this stream.
Task<void> ServeInboundStream(std::shared_ptr<StreamImpl> s, const HandlerTable& handlers, Duration negotiate_timeout);

}  // namespace kestrune::p2p
