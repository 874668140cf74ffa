#pragma once

// Reading a UDP socket in batches: whatever datagrams wait on a
// non-blocking socket are taken with recvmmsg, several per system call,
// into one buffer the caller owns, so no socket holds a buffer of its own
// while it waits.

#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>

#include <boost/asio/ip/udp.hpp>

#include "lib/base/encoding.h"

namespace kestrune::turnserver {

// Datagrams taken off a socket per system call.
inline constexpr size_t kBatch = 16;
inline constexpr size_t kMaxUdp = 65535;
// The buffer DrainDatagrams reads into.
inline Bytes NewBatchBuffer() { return Bytes(kBatch * kMaxUdp); }

// Takes up to `burst` waiting datagrams off `fd`, kBatch per call, into
// `buffer` (from NewBatchBuffer) and hands each to `on(ByteView data, const
// udp::endpoint& from)`, stopping early once `closed()`. An error reported
// on the socket (an ICMP unreachable) costs that one call.
template <class Closed, class On>
void DrainDatagrams(int fd, Bytes& buffer, int burst, Closed closed, On on) {
  std::array<mmsghdr, kBatch> msgs{};
  std::array<iovec, kBatch> iov{};
  std::array<sockaddr_storage, kBatch> names{};
  for (int taken = 0; taken < burst && !closed();) {
    for (size_t i = 0; i < kBatch; ++i) {
      iov[i] = {buffer.data() + i * kMaxUdp, kMaxUdp};
      msgs[i].msg_hdr = {};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_name = &names[i];
      msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
    }
    const int n = ::recvmmsg(fd, msgs.data(), kBatch, MSG_DONTWAIT, nullptr);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
      ++taken;
      continue;
    }
    for (int i = 0; i < n && !closed(); ++i) {
      boost::asio::ip::udp::endpoint from;
      const socklen_t len = msgs[i].msg_hdr.msg_namelen;
      if (len > from.capacity()) continue;
      std::memcpy(from.data(), &names[i], len);
      from.resize(len);
      on(ByteView(buffer.data() + static_cast<size_t>(i) * kMaxUdp, msgs[i].msg_len), from);
    }
    taken += n;
    if (static_cast<size_t>(n) < kBatch) return;
  }
}

}  // namespace kestrune::turnserver
