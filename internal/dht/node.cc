#include "internal/dht/node.h"

#include <fmt/format.h>

namespace kestrune::dht {

Option WithIdentity(p2p::PrivateKey key) {
  return [key = std::move(key)](NodeConfig& c) { c.identity = key; };
}

Result<std::unique_ptr<Node>> Node::New(int port, const std::vector<Option>& options) {
  NodeConfig cfg;
  for (const auto& o : options) o(cfg);
  p2p::HostConfig hc;
  if (cfg.identity) hc.identity = *cfg.identity;
  hc.threads = cfg.threads;
  hc.listen_addrs = {fmt::format("/ip4/0.0.0.0/tcp/{}", port)};
  auto host = p2p::Host::Create(std::move(hc));
  if (!host) return host.error().Wrap("create host");
  return std::unique_ptr<Node>(new Node(std::move(*host)));
}

Node::~Node() { (void)Close(); }

std::string Node::ID() const { return host_->ID().ToString(); }

std::vector<std::string> Node::Addrs() const {
  std::vector<std::string> out;
  for (const auto& a : host_->Addrs()) out.push_back(a.ToString());
  return out;
}

size_t Node::PeerCount() const { return host_->PeerCount(); }

Status Node::Close() { return host_->Close(); }

}  // namespace kestrune::dht
