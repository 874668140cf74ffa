#pragma once

#include <sys/types.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdint>
#include <string>

// Test support: a js-libp2p peer (a script in tests/interop) as a child
// process, driven by one JSON command per line on its standard input and
// answering one JSON line per command on its standard output. The script
// first prints {"event":"ready","peerId":…,"addrs":[…]}.
namespace kestrune::testing {

class JsPeer {
 public:
  // Starts `node --import ./polyfill.mjs <script>` in tests/interop and
  // returns at once; Ready() waits for the peer.
  explicit JsPeer(const char* script);
  ~JsPeer();  // asks the peer to stop, kills it when it does not
  JsPeer(const JsPeer&) = delete;
  JsPeer& operator=(const JsPeer&) = delete;

  // Waits (bounded) for the ready line; false when the peer did not start.
  bool Ready(std::chrono::seconds timeout = std::chrono::seconds(60));
  const std::string& PeerId() const { return peer_id_; }
  // The first listen address, with /p2p/<id>.
  const std::string& Addr() const { return addr_; }

  // Sends `cmd` and returns the answer to it: {"ok":true,…} or
  // {"ok":false,"error":…}, also when no answer came within `timeout`.
  boost::json::object Call(boost::json::object cmd, std::chrono::seconds timeout = std::chrono::seconds(120));

 private:
  std::string ReadLine(std::chrono::seconds timeout);

  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  int64_t seq_ = 0;
  bool started_ = false;
  std::string buf_;
  std::string peer_id_, addr_;
};

}  // namespace kestrune::testing
