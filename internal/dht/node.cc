/*
 * Builds a host and a DHT on top of it, and answers reads from a map of this node's own puts
 * before asking the network. New applies the options, creates both parts and hands them to a Node.
 * PutValue fills the map that GetValue consults first. Closing goes in reverse order, the DHT
 * before the host it runs on.
 */
#include "internal/dht/node.h"

#include <mutex>

#include <fmt/format.h>

#include "lib/log/log.h"

namespace kestrune::dht {

Option WithIdentity(p2p::PrivateKey key) {
  return [key = std::move(key)](NodeConfig& c) { c.identity = key; };
}

Option WithMaxConnections(size_t n) {
  return [n](NodeConfig& c) { c.max_connections = n; };
}

Node::Node(std::unique_ptr<p2p::Host> host, std::unique_ptr<kad::Dht> dht)
    : host_(std::move(host)), dht_(std::move(dht)) {}

Result<std::unique_ptr<Node>> Node::New(int port, UserRecordCheck check, const std::vector<Option>& options) {
  NodeConfig cfg;
  // Applied in order, so a later option overwrites an earlier one that sets the same field.
  for (const auto& o : options) o(cfg);
  p2p::HostConfig hc;
  if (cfg.identity) hc.identity = *cfg.identity;
  hc.threads = cfg.threads;
  if (cfg.max_connections > 0) hc.max_connections = cfg.max_connections;
  hc.listen_addrs = {fmt::format("/ip4/0.0.0.0/tcp/{}", port)};
  auto host = p2p::Host::Create(std::move(hc));
  if (!host) return host.error().Wrap("create host");

  // Only the "kestrune" namespace is accepted.
  auto validator = std::make_shared<kad::NamespacedValidator>();
  validator->Add("kestrune", std::make_shared<handles::RecordValidator>(std::move(check)));
  kad::Config kc;
  kc.protocol_prefix = "/kestrune";
  kc.server_mode = true;
  kc.validator = std::move(validator);
  // Runs after the settings above, so it can replace any of them, the prefix and validator
  // included.
  if (cfg.tune_dht) cfg.tune_dht(kc);
  auto dht = kad::Dht::Create(**host, std::move(kc));
  if (!dht) {
    (void)(*host)->Close();
    return dht.error().Wrap("create dht");
  }
  // The table fills from connections (bootstrap peers, neighbours,
  // federation traffic); this pass refreshes it once it has peers.
  (*dht)->Bootstrap();
  return std::unique_ptr<Node>(new Node(std::move(*host), std::move(*dht)));
}

Node::~Node() { (void)Close(); }

Task<Status> Node::PutValue(std::string key, Bytes value, Duration timeout) {
  {
    // The block ends before the co_await: a mutex must be unlocked by the thread that locked it,
    // and a coroutine may resume on another.
    std::unique_lock lock(mu_);
    values_[key] = value;
  }
  Status st = co_await dht_->PutValue(key, std::move(value), timeout);
  if (!st) {
    log::Printf("dht: PutValue {}: network write failed (will retry via republisher): {}", log::Quote(key),
                st.error().Text());
  }
  co_return Ok();
}

Task<Result<Bytes>> Node::GetValue(std::string key, Duration timeout) {
  {
    std::shared_lock lock(mu_);
    if (auto it = values_.find(key); it != values_.end()) co_return it->second;
  }
  // A value found here is not added to the map, so the next read of the key asks the DHT again.
  co_return co_await dht_->GetValue(std::move(key), timeout);
}

std::string Node::ID() const { return host_->ID().ToString(); }

std::vector<std::string> Node::Addrs() const {
  std::vector<std::string> out;
  for (const auto& a : host_->Addrs()) out.push_back(a.ToString());
  return out;
}

size_t Node::PeerCount() const { return host_->PeerCount(); }

Status Node::Close() {
  dht_->Close();
  return host_->Close();
}

}  // namespace kestrune::dht
