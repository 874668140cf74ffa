#pragma once

// Client operations on invites: "publish_invite", "claim_invite",
// "cancel_invite". Each returns the one frame to write back (a success frame
// or a reason-form error frame); the session writes it.

#include <string>
#include <string_view>

namespace kestrune::invites {
class Store;
}

namespace kestrune::wsapi {

class InviteHandler {
 public:
  explicit InviteHandler(invites::Store* store) : store_(store) {}

  // `session_key` is the connection's authenticated key text.
  std::string Publish(std::string_view payload, std::string_view session_key);
  std::string Claim(std::string_view payload, std::string_view session_key);
  std::string Cancel(std::string_view payload, std::string_view session_key);

 private:
  invites::Store* store_;
};

}  // namespace kestrune::wsapi
