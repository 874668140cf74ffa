#pragma once

// Authorship of pubsub messages: every message carries its author's peer ID
// (`from`), an 8-byte sequence number, and an signature over
// "libp2p-pubsub:" ‖ the message encoded without `signature` and `key`. The
// key travels in `key` only when the peer ID does not inline it.

#include <string>

#include "lib/base/encoding.h"
#include "lib/base/error.h"
#include "lib/p2p/keys.h"
#include "lib/p2p/peer_id.h"
#include "lib/pubsub/rpc.h"

namespace kestrune::pubsub {

inline constexpr size_t kSeqnoSize = 8;

// "libp2p-pubsub:" ‖ m.Encode(without signature and key).
Bytes SigningInput(const WireMessage& m);

// A signed message of `self` (whose key is `key`).
Result<WireMessage> SignMessage(const p2p::PrivateKey& key, const p2p::PeerId& self, std::string topic, Bytes data,
                                Bytes seqno);

// Checks `m` as strictly signed: a valid `from`, an 8-byte seqno, a topic,
// and a signature by the key in `key` (which must belong to `from`) or
// inlined in `from`. Returns the author.
Result<p2p::PeerId> VerifyMessage(const WireMessage& m);

// A message's identity: its author's public key (the key protobuf, from
// `key` or inlined in `from`) ‖ seqno. Peers name messages so in IHAVE and
// IWANT, so ours must be byte-identical. An error when no key can be found.
Result<Bytes> MessageId(const WireMessage& m);

// The seqno as 8 big-endian bytes.
Bytes SeqnoBytes(uint64_t n);

}  // namespace kestrune::pubsub
