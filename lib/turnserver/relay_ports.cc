/*
 * Hands out UDP relay ports and keeps some back under single-use tokens. Open enters ports in
 * used_, Take passes a reserved one on without removing it, and Release, Sweep or
 * CloseReservations frees them. Take checks expiry itself, so a late Sweep doesn't extend a
 * reservation.
 */
#include "lib/turnserver/relay_ports.h"

#include <openssl/rand.h>

#include <cstring>

namespace kestrune::turnserver {

using udp = boost::asio::ip::udp;

bool RelayPorts::Bind(udp::socket& s, uint16_t port) {
  boost::system::error_code ec;
  s.open(udp::v4(), ec);
  if (!ec) s.bind(udp::endpoint(ip_, port), ec);
  if (!ec) s.non_blocking(true, ec);
  if (ec) s.close(ec);
  return !ec;
}

std::optional<RelayPorts::Opened> RelayPorts::Open(udp::socket& socket, bool even, bool reserve, Clock::TimePoint now) {
  // Held in 32 bits because a range of 0 to 65535 has 65536 ports, which would wrap to 0 in 16.
  const uint32_t span = uint32_t{max_} - min_ + 1;
  const uint32_t start = static_cast<uint32_t>(rng_() % span);
  for (uint32_t i = 0; i < span; ++i) {
    // Wraps past the top: for 5000-5009 and start 8, the third try is 5000 + 10 % 10 = 5000.
    const auto port = static_cast<uint16_t>(min_ + (start + i) % span);
    if (used_.contains(port) || (even && port % 2 != 0)) continue;
    // Testing max_ first keeps the pair inside the range and stops 65535 + 1 from wrapping to port
    // 0.
    if (reserve && (port == max_ || used_.contains(port + 1))) continue;
    if (!Bind(socket, port)) continue;
    Opened out{port, std::nullopt};
    if (reserve) {
      Reservation r{std::make_unique<udp::socket>(io_), static_cast<uint16_t>(port + 1), now + kReservationLifetime};
      if (!Bind(*r.socket, r.port)) {
        boost::system::error_code ec;
        socket.close(ec);
        continue;
      }
      ReservationToken token;
      RAND_bytes(token.data(), static_cast<int>(token.size()));
      used_.insert(r.port);
      reservations_.emplace(token, std::move(r));
      out.token = token;
    }
    used_.insert(port);
    return out;
  }
  return std::nullopt;
}

std::optional<uint16_t> RelayPorts::Take(ByteView token, udp::socket& socket, Clock::TimePoint now) {
  if (token.size() != sizeof(ReservationToken)) return std::nullopt;
  ReservationToken key;
  std::memcpy(key.data(), token.data(), key.size());
  auto it = reservations_.find(key);
  if (it == reservations_.end()) return std::nullopt;
  // Moved out before the expiry check, so a token is spent even when it turns out expired.
  Reservation r = std::move(it->second);
  reservations_.erase(it);
  if (r.expires <= now) {
    boost::system::error_code ec;
    r.socket->close(ec);
    used_.erase(r.port);
    return std::nullopt;
  }
  socket = std::move(*r.socket);  // the port stays used, now by the allocation
  return r.port;
}

void RelayPorts::Sweep(Clock::TimePoint now) {
  for (auto it = reservations_.begin(); it != reservations_.end();) {
    if (it->second.expires > now) {
      ++it;
      continue;
    }
    boost::system::error_code ec;
    it->second.socket->close(ec);
    used_.erase(it->second.port);
    // erase returns the next entry, so only the branch that keeps a reservation advances the
    // iterator.
    it = reservations_.erase(it);
  }
}

void RelayPorts::CloseReservations() {
  boost::system::error_code ec;
  for (auto& [token, r] : reservations_) {
    r.socket->close(ec);
    // Ports held by allocations stay in used_ until Release.
    used_.erase(r.port);
  }
  reservations_.clear();
}

}  // namespace kestrune::turnserver
