#include "tests/support/turn_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>

#include <boost/asio/ip/address.hpp>

namespace kestrune::testing {

UdpSocket::UdpSocket() {
  fd_ = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  (void)bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  // Asks for 4 MiB in each direction so that bursts are less likely to be dropped; the kernel may
  // grant less.
  int buf = 4 << 20;
  setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
  setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
  // This limit also sets how soon Ask resends.
  SetTimeout(std::chrono::milliseconds(100));
}

UdpSocket::~UdpSocket() { close(fd_); }

void UdpSocket::SetTimeout(std::chrono::milliseconds t) {
  // 1500 ms becomes 1 s and 500000 µs. A zero limit would make receives wait forever.
  timeval tv{static_cast<time_t>(t.count() / 1000), static_cast<suseconds_t>((t.count() % 1000) * 1000)};
  setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

uint16_t UdpSocket::Port() const {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

void UdpSocket::SendTo(ByteView data, uint16_t port) const {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  (void)sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
}

std::optional<std::pair<Bytes, uint16_t>> UdpSocket::Recv() const {
  Bytes buf(2048);
  sockaddr_in from{};
  socklen_t len = sizeof from;
  // A datagram longer than the buffer is cut to 2048 bytes. An empty one gives n = 0 and is
  // returned as empty bytes, not as a timeout.
  const ssize_t n = recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
  if (n < 0) return std::nullopt;
  buf.resize(static_cast<size_t>(n));
  return std::make_pair(std::move(buf), ntohs(from.sin_port));
}

stun::Endpoint LoopbackEndpoint(uint16_t port) { return {boost::asio::ip::make_address("127.0.0.1"), port}; }

namespace {

stun::TransactionId NewTid() {
  static thread_local std::mt19937_64 rng(std::random_device{}());
  stun::TransactionId t;
  for (auto& b : t) b = static_cast<uint8_t>(rng());
  return t;
}

}  // namespace

std::optional<stun::Message> TurnClient::Ask(stun::Builder b, bool sign) {
  // realm_ is empty until a 401 has been seen, so earlier requests go out unsigned even when
  // signing is asked for.
  if (sign && !realm_.empty()) {
    b.AddText(stun::attr::kUsername, user_).AddText(stun::attr::kRealm, realm_).AddText(stun::attr::kNonce, nonce_);
    // The integrity value covers the attributes before it, so it has to be added last.
    b.AddIntegrity(key_);
  }
  const Bytes request = std::move(b).Take();
  auto tid = stun::Message::Parse(request).value().Transaction();
  // The same bytes, and so the same transaction id, go out up to three times; at 100 ms per
  // receive a silent server costs about 300 ms. Up to ten datagrams are read per attempt, and
  // those that do not match, relayed data included, are dropped.
  for (int attempt = 0; attempt < 3; ++attempt) {
    sock_.SendTo(request, server_);
    for (int i = 0; i < 10; ++i) {
      auto got = sock_.Recv();
      if (!got) break;
      // Stored before parsing because the message refers to these bytes, which have to outlive
      // this call.
      last_ = std::move(got->first);
      auto m = stun::Message::Parse(last_);
      if (m && m->Transaction() == tid) return std::move(*m);
    }
  }
  return std::nullopt;
}

std::optional<stun::Message> TurnClient::Allocate() {
  // Called once per request, so the signed one gets a new transaction id and a late 401 to the
  // first cannot be taken for its answer.
  auto build = [] {
    return std::move(stun::Builder(stun::Class::kRequest, stun::method::kAllocate, NewTid())
                         .AddRequestedTransport(stun::kTransportUdp));
  };
  auto first = Ask(build(), false);
  if (!first || ErrorCodeOf(first) != 401) return first;
  auto realm = first->GetText(stun::attr::kRealm);
  auto nonce = first->GetText(stun::attr::kNonce);
  if (!realm || !nonce) return first;
  realm_ = std::string(*realm);
  nonce_ = std::string(*nonce);
  // The key depends on the server's realm, so it cannot be computed before the 401 arrives.
  key_ = stun::LongTermKey(user_, realm_, password_);
  return Ask(build());
}

std::optional<stun::Message> TurnClient::CreatePermission(uint16_t peer_port) {
  return CreatePermission(LoopbackEndpoint(peer_port));
}

std::optional<stun::Message> TurnClient::CreatePermission(const stun::Endpoint& peer) {
  return Ask(std::move(stun::Builder(stun::Class::kRequest, stun::method::kCreatePermission, NewTid())
                           .AddXorAddress(stun::attr::kXorPeerAddress, peer)));
}

std::optional<stun::Message> TurnClient::ChannelBind(uint16_t channel, uint16_t peer_port) {
  return ChannelBind(channel, LoopbackEndpoint(peer_port));
}

std::optional<stun::Message> TurnClient::ChannelBind(uint16_t channel, const stun::Endpoint& peer) {
  return Ask(std::move(stun::Builder(stun::Class::kRequest, stun::method::kChannelBind, NewTid())
                           .AddChannelNumber(channel)
                           .AddXorAddress(stun::attr::kXorPeerAddress, peer)));
}

void TurnClient::Send(const stun::Endpoint& peer, ByteView data) {
  stun::Builder b(stun::Class::kIndication, stun::method::kSend, NewTid());
  b.AddXorAddress(stun::attr::kXorPeerAddress, peer).Add(stun::attr::kData, data);
  sock_.SendTo(b.Data(), server_);
}

int ErrorCodeOf(const std::optional<stun::Message>& m) {
  if (!m) return -1;
  // An answer that is neither a success nor carries an error code gives -1, the same as no answer.
  if (m->GetClass() == stun::Class::kSuccess) return 0;
  auto e = m->GetErrorCode();
  return e ? e->code : -1;
}

}  // namespace kestrune::testing
