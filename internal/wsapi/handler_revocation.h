#pragma once

// Client operations on revocations of accept receipts: "publish_revocation",
// "unpublish_revocation".

#include <string>
#include <string_view>

namespace kestrune::revocations {
class Store;
}

namespace kestrune::wsapi {

class RevocationHandler {
 public:
  explicit RevocationHandler(revocations::Store* store) : store_(store) {}

  // `session_key` is the connection's authenticated key text. Each returns
  // the one frame to write back.
  std::string Publish(std::string_view payload, std::string_view session_key);
  std::string Unpublish(std::string_view payload, std::string_view session_key);

 private:
  revocations::Store* store_;
};

}  // namespace kestrune::wsapi
