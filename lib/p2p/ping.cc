#include "lib/p2p/ping.h"

#include <sodium.h>

namespace kestrune::p2p {

Task<Result<Duration>> Ping(Host& host, const PeerId& peer, Duration timeout) {
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::string> protocols(1, std::string(kPingProtocolId));
  auto s = co_await host.NewStream(peer, std::move(protocols), timeout);
  if (!s) co_return s.error();
  s->SetDeadline(timeout - (std::chrono::steady_clock::now() - start));
  Bytes payload(kPingSize);
  randombytes_buf(payload.data(), payload.size());
  const auto sent = std::chrono::steady_clock::now();
  if (auto st = co_await s->Write(payload); !st) co_return st.error();
  auto echo = co_await s->ReadFull(kPingSize);
  if (!echo) co_return echo.error();
  const auto rtt = std::chrono::steady_clock::now() - sent;
  if (*echo != payload) co_return Error::Msg("ping: wrong echo");
  (void)co_await s->CloseWrite();
  co_return rtt;
}

Task<void> ServePing(Stream stream) {
  // Rounds until the dialer closes; each must come within a minute.
  for (;;) {
    stream.SetReadDeadline(std::chrono::seconds(60));
    auto r = co_await stream.ReadFull(kPingSize);
    if (!r) co_return;
    stream.SetWriteDeadline(std::chrono::seconds(10));
    if (!co_await stream.Write(*r)) co_return;
  }
}

}  // namespace kestrune::p2p
