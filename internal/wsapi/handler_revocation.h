#pragma once

// Client operations on revocations of accept receipts: "publish_revocation",
// "unpublish_revocation". Handle returns the one frame to write back.

#include <string>
#include <string_view>

namespace kestrune::revocations {
class Store;
}

namespace kestrune::wsapi {

class RevocationHandler {
 public:
  explicit RevocationHandler(revocations::Store* store) : store_(store) {}

  // `session_key` is the connection's authenticated key text. Returns an
  // empty string (nothing to write) for a frame type it does not serve.
  std::string Handle(std::string_view frame_type, std::string_view payload, std::string_view session_key);

 private:
  revocations::Store* store_;
};

}  // namespace kestrune::wsapi
