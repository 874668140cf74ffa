#pragma once

#include <array>
#include <string>

#include "lib/base/encoding.h"
#include "lib/base/error.h"
#include "lib/p2p/keys.h"

// The node's three long-lived secrets, each in its own file in the storage
// directory, created on first start. None of them is ever logged.
namespace kestrune::node {

// The peer-to-peer identity. A missing, empty or undecodable file is replaced
// by a new Ed25519 key (so a damaged file means a new peer ID).
Result<p2p::PrivateKey> LoadOrCreateLibp2pKey(const std::string& path);

// The TURN credential secret: the whole file when it holds at least 32 bytes,
// otherwise 32 new random bytes written over it.
Result<Bytes> LoadOrCreateTurnSecret(const std::string& path);

struct NodeSigner {
  std::array<uint8_t, 32> public_key;
  std::array<uint8_t, 64> private_key;  // seed ‖ public key
};

// The node signing key: exactly 64 raw bytes. A missing file gets a new key;
// a file of any other length is an error and is never replaced.
Result<NodeSigner> LoadOrCreateNodeSigner(const std::string& path);

}  // namespace kestrune::node
