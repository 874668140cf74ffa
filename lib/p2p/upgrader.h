#pragma once

#include <optional>

#include <boost/asio/ip/tcp.hpp>

#include "lib/base/encoding.h"
#include "lib/base/error.h"
#include "lib/p2p/keys.h"
#include "lib/p2p/noise.h"
#include "lib/p2p/peer_id.h"
#include "lib/p2p/stream.h"

// Turns a connected TCP socket into a secured channel ready for yamux, as
// the libp2p connections document describes it:
//   1. multistream-select "/noise" on the raw socket;
//   2. the Noise XX handshake, whose payload proves each side's identity key;
//   3. multistream-select "/yamux/1.0.0" inside the secured channel.
// One coroutine over the socket and nothing else, so both ends of a socket
// pair can be upgraded in a test. It sets no deadline of its own: the caller
// bounds it by closing the socket (see Watchdog).
namespace kestrune::p2p {

struct UpgradeParams {
  bool initiator = false;
  const PrivateKey* identity = nullptr;
  const noise::X25519Keypair* static_key = nullptr;
  // The dialer's expectation: the handshake fails for any other peer.
  std::optional<PeerId> expected_peer;
};

struct Upgraded {
  PeerId remote;
  PublicKey remote_key;
  noise::Transport transport;
  // Plaintext that arrived with the muxer selection: the first yamux bytes.
  Bytes early_data;
};

// Runs on the socket's executor. Any protocol error, a peer that closes, or
// a socket closed underneath ends it with an error; the socket stays the
// caller's to close.
Task<Result<Upgraded>> Upgrade(boost::asio::ip::tcp::socket& socket, const UpgradeParams& params);

}  // namespace kestrune::p2p
