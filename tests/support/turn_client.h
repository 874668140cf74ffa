#pragma once

// A blocking TURN client over UDP on 127.0.0.1, built on our STUN codec:
// for the TURN suites and the TURN benchmark.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "lib/base/encoding.h"
#include "lib/stun/stun.h"

namespace kestrune::testing {

// A UDP socket bound to 127.0.0.1 (any port) with a receive time limit.
class UdpSocket {
 public:
  UdpSocket();
  ~UdpSocket();
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;
  void SetTimeout(std::chrono::milliseconds t);
  uint16_t Port() const;
  void SendTo(ByteView data, uint16_t port) const;
  // The next datagram and the port it came from, nothing within the limit.
  std::optional<std::pair<Bytes, uint16_t>> Recv() const;

 private:
  int fd_ = -1;
};

stun::Endpoint LoopbackEndpoint(uint16_t port);

class TurnClient {
 public:
  TurnClient(uint16_t server_port, std::string username, std::string password)
      : server_(server_port), user_(std::move(username)), password_(std::move(password)) {}

  // Sends the request (signed with the long-term credentials once a realm
  // and nonce are known) and returns the answer, nothing when none came.
  // An answer refers to bytes the next request replaces.
  std::optional<stun::Message> Ask(stun::Builder b, bool sign = true);

  // Allocate: unauthenticated first (the 401 gives realm and nonce), then
  // with the credentials. The final answer (success or error).
  std::optional<stun::Message> Allocate();
  // Peers on 127.0.0.1, or anywhere (these requests send nothing to the
  // peer themselves).
  std::optional<stun::Message> CreatePermission(uint16_t peer_port);
  std::optional<stun::Message> CreatePermission(const stun::Endpoint& peer);
  std::optional<stun::Message> ChannelBind(uint16_t channel, uint16_t peer_port);
  std::optional<stun::Message> ChannelBind(uint16_t channel, const stun::Endpoint& peer);
  // A Send indication carrying `data` to `peer` (unanswered).
  void Send(const stun::Endpoint& peer, ByteView data);

  UdpSocket& Socket() { return sock_; }
  uint16_t ServerPort() const { return server_; }

 private:
  UdpSocket sock_;
  uint16_t server_;
  std::string user_, password_, realm_, nonce_;
  std::array<uint8_t, 16> key_{};
  Bytes last_;  // the bytes the last answer refers to
};

// The error code of an answer, 0 for a success, -1 for none.
int ErrorCodeOf(const std::optional<stun::Message>& m);

}  // namespace kestrune::testing
