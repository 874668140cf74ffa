#include "internal/turn/server.h"

#include <boost/asio/ip/address.hpp>

#include "internal/turn/credentials.h"
#include "lib/turnserver/server.h"

namespace kestrune::turn {

Result<std::unique_ptr<Server>> Server::New(boost::asio::io_context& io, ServerOptions options) {
  const Clock* clock = options.clock ? options.clock : &SystemClock::Instance();
  if (options.max_allocations == 0) return Error::Msg("turn: no descriptors left for relay sockets");
  turnserver::Config cfg;
  cfg.listen_host = "0.0.0.0";
  cfg.listen_port = options.port;
  cfg.relay_host = "0.0.0.0";
  cfg.public_host = options.public_host;
  cfg.min_port = options.min_port;
  cfg.max_port = options.max_port;
  cfg.realm = std::string(kRealm);
  cfg.max_allocations = options.max_allocations;
  cfg.owner = [](std::string_view username) { return std::string(CredentialKey(username)); };
  cfg.peers.allow_loopback = options.allow_loopback_peers;
  cfg.peers.allow = std::move(options.allow_peers);
  cfg.peers.own_addresses = turnserver::InterfaceAddresses();
  boost::system::error_code ec;
  if (auto public_ip = boost::asio::ip::make_address(options.public_host, ec); !ec) {
    cfg.peers.own_addresses.push_back(public_ip);
  }
  cfg.peers.own_ports = {{options.port, options.port}, {options.min_port, options.max_port}};
  for (uint16_t p : options.own_ports) cfg.peers.own_ports.emplace_back(p, p);
  cfg.peers.open_own_port = std::move(options.open_own_port);
  cfg.clock = clock;
  // Only the secret and the clock: safe from any thread.
  cfg.password = [secret = std::move(options.secret), clock](std::string_view username, std::string_view) {
    return PasswordFor(secret, username, clock->UnixSeconds());
  };
  auto engine = turnserver::Server::Create(io, std::move(cfg));
  if (!engine) return engine.error();
  return std::unique_ptr<Server>(new Server(std::move(*engine)));
}

Server::Server(std::unique_ptr<turnserver::Server> engine) : engine_(std::move(engine)) {}

Server::~Server() { (void)Close(); }

uint16_t Server::Port() const { return engine_->Port(); }

size_t Server::Allocations() const { return engine_->Allocations(); }

uint64_t Server::RelayedBytes() const { return engine_->RelayedBytes(); }

Status Server::Close() {
  engine_->Close();
  return Ok();
}

}  // namespace kestrune::turn
