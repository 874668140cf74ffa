#pragma once

// The relay ports of a TURN server: sockets bound on a configured range,
// each port used by one allocation or one reservation at a time; an even
// port when asked, with the next one held for a while under a reservation
// token (EVEN-PORT with the R bit, RFC 8656 §7.2). Lives on the server's
// strand; not thread-safe.

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "lib/base/clock.h"
#include "lib/base/encoding.h"

namespace kestrune::turnserver {

using ReservationToken = std::array<uint8_t, 8>;

// How long the port after an EVEN-PORT allocation stays reserved (RFC 8656
// suggests about 30 seconds).
inline constexpr std::chrono::seconds kReservationLifetime{30};

class RelayPorts {
 public:
  RelayPorts(boost::asio::io_context& io, boost::asio::ip::address_v4 ip, uint16_t min_port, uint16_t max_port)
      : io_(io), ip_(ip), min_(min_port), max_(max_port) {}

  struct Opened {
    uint16_t port = 0;
    std::optional<ReservationToken> token;  // when the next port was reserved
  };
  // Binds `socket` (non-blocking) to a free port of the range, starting at
  // a random one: an even port when `even`; with `reserve`, the next port
  // is bound too and held until `now` + kReservationLifetime. Nothing when
  // no port (or pair) is left.
  std::optional<Opened> Open(boost::asio::ip::udp::socket& socket, bool even, bool reserve, Clock::TimePoint now);
  // Moves the reserved socket named by `token` into `socket` and returns its
  // port; nothing for an unknown or expired token (which is dropped).
  std::optional<uint16_t> Take(ByteView token, boost::asio::ip::udp::socket& socket, Clock::TimePoint now);
  // The port of an allocation that ended (its socket closed by the caller).
  void Release(uint16_t port) { used_.erase(port); }
  // Whether an allocation or a reservation holds `port`.
  bool InUse(uint16_t port) const { return used_.count(port) > 0; }
  // Closes and frees reservations that expired.
  void Sweep(Clock::TimePoint now);
  // Closes every reserved socket.
  void CloseReservations();
  size_t Reservations() const { return reservations_.size(); }

 private:
  struct Reservation {
    std::unique_ptr<boost::asio::ip::udp::socket> socket;
    uint16_t port;
    Clock::TimePoint expires;
  };
  bool Bind(boost::asio::ip::udp::socket& s, uint16_t port);

  boost::asio::io_context& io_;
  boost::asio::ip::address_v4 ip_;
  uint16_t min_, max_;
  std::mt19937_64 rng_{std::random_device{}()};
  std::set<uint16_t> used_;  // by allocations and reservations
  std::map<ReservationToken, Reservation> reservations_;
};

}  // namespace kestrune::turnserver
