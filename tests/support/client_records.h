#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/protocol/records.h"
#include "tests/support/ws_client.h"

// Test support: the records and frames a client builds and signs, the way
// real clients sign them. Used by the suites and by the load generator.
namespace kestrune::testing {

// Envelope from `from` to `to` with a small payload.
protocol::Envelope MakeEnvelope(const Identity& from, const std::string& to, std::string id, int64_t ts,
                                std::string payload = "ciphertext");

// Authorizations, signed as real clients sign them.
protocol::AcceptReceipt MakeAcceptReceipt(const Identity& receiver, const std::string& sender, int64_t issued_at);
protocol::QrInviteToken MakeQrToken(const Identity& owner, std::string tid, int64_t expiry);
// A proof of work with at least `bits` leading zero bits (brute force).
protocol::PowToken SolvePow(const std::string& from, const std::string& to, int64_t ts, int bits = 18);

// A directory record of `id` for `username`, signed, with a proof of work of
// at least `bits` leading zero bits (brute force: about 2^bits hashes) and a
// random X25519 key.
protocol::UserRecord MakeUserRecord(const std::string& username, const Identity& id, int64_t ts, int bits = 22);

// The JSON text of a channel handle record binding `handle` to `channel_id`,
// signed by `creator`, with a proof of work of at least `bits` leading zero
// bits (about 2^bits hashes; the record claims `bits`).
std::string MakeChannelHandleRecord(const std::string& handle, const std::string& channel_id,
                                    const Identity& creator, int64_t ts, const std::vector<std::string>& hn_multiaddrs,
                                    int bits = 22);

// An invite with a fresh random id, signed by its owner.
protocol::InviteDescriptor MakeInvite(const Identity& owner, int64_t expiry);
// `revoker` withdraws its acceptance of `sender`.
protocol::PublishRevocationRequest MakeRevocation(const Identity& revoker, const std::string& sender);
// `bytes` random bytes as unpadded base64url.
std::string RandomId(size_t bytes);

// `v` as 8 big-endian bytes, the way signed inputs carry integers.
std::string Int64BE(int64_t v);
// A media blob's id: the unpadded base64url of its SHA-256.
std::string MediaId(std::string_view blob);

std::string SendFrame(const protocol::SendMessage& msg);
// The error frame a refused request gets, written out by hand so that tests
// compare the node's bytes with an independent rendering.
std::string ReasonError(const std::string& reason);
// The wall clock in Unix seconds.
int64_t NowSeconds();

}  // namespace kestrune::testing
