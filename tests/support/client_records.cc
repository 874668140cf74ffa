#include "tests/support/client_records.h"

#include <sodium.h>

#include <array>
#include <chrono>

#include "internal/crypto/canonical.h"
#include "internal/crypto/digest.h"
#include "internal/protocol/frame.h"
#include "lib/base/encoding.h"
#include "lib/json/text.h"

namespace kestrune::testing {
namespace {

// A 16-byte nonce (8 random bytes, then a counter) for which SHA-256 of
// `input(nonce)` has at least `bits` leading zero bits.
template <class Input>
Bytes SolveNonce(Input input, int bits) {
  Bytes nonce(16);
  randombytes_buf(nonce.data(), 8);
  for (uint64_t counter = 0;; ++counter) {
    for (int i = 0; i < 8; ++i) nonce[8 + i] = static_cast<uint8_t>(counter >> (8 * i));
    const Bytes data = input(nonce);
    uint8_t digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, data.data(), data.size());
    if (crypto::LeadingZeroBits(digest) >= bits) return nonce;
  }
}

}  // namespace

protocol::Envelope MakeEnvelope(const Identity& from, const std::string& to, std::string id, int64_t ts,
                                std::string payload) {
  protocol::Envelope e;
  e.id = std::move(id);
  e.from = from.key;
  e.to = to;
  e.payload = Bytes(payload.begin(), payload.end());
  e.ts = ts;
  return e;
}

protocol::AcceptReceipt MakeAcceptReceipt(const Identity& receiver, const std::string& sender, int64_t issued_at) {
  protocol::AcceptReceipt r;
  r.receiver = receiver.key;
  r.sender = sender;
  r.issued_at = issued_at;
  const Bytes input = crypto::AcceptInput(sender, issued_at);
  const std::string sig = receiver.Sign(AsText(input));
  r.sig = Bytes(sig.begin(), sig.end());
  return r;
}

protocol::QrInviteToken MakeQrToken(const Identity& owner, std::string tid, int64_t expiry) {
  protocol::QrInviteToken t;
  t.owner = owner.key;
  t.tid = std::move(tid);
  t.expiry = expiry;
  const Bytes input = crypto::QrInput(owner.key, t.tid, expiry);
  const std::string sig = owner.Sign(AsText(input));
  t.sig = Bytes(sig.begin(), sig.end());
  return t;
}

protocol::PowToken SolvePow(const std::string& from, const std::string& to, int64_t ts, int bits) {
  protocol::PowToken t;
  t.from = from;
  t.to = to;
  t.ts = ts;
  t.nonce = SolveNonce([&](const Bytes& nonce) { return crypto::PowInput(from, to, ts, nonce); }, bits);
  return t;
}

protocol::UserRecord MakeUserRecord(const std::string& username, const Identity& id, int64_t ts, int bits) {
  protocol::UserRecord r;
  r.username = username;
  r.pubkey = id.key;
  r.x25519_pub = RandomId(32);
  r.ts = ts;
  r.pow_difficulty = static_cast<uint8_t>(bits);
  // Written out here rather than taken from the node's code, as a client
  // would, so that the suites catch a node that reads records differently.
  const std::string work = username + "|" + id.key + "|" + std::to_string(ts);
  const Bytes nonce = SolveNonce(
      [&](const Bytes& n) {
        Bytes input(work.begin(), work.end());
        input.insert(input.end(), n.begin(), n.end());
        return input;
      },
      bits);
  r.pow_nonce = Base64UrlEncode(nonce);
  const std::string sig = id.Sign(username + "|" + id.key + "|" + r.x25519_pub + "|" + std::to_string(ts) + "|" +
                                  std::to_string(bits) + "|" + r.pow_nonce);
  r.sig = Bytes(sig.begin(), sig.end());
  return r;
}

std::string MakeChannelHandleRecord(const std::string& handle, const std::string& channel_id,
                                    const Identity& creator, int64_t ts, const std::vector<std::string>& hn_multiaddrs,
                                    int bits) {
  // Written out by hand, as a client would, so that the suites catch a node
  // that reads or checks records differently.
  const std::string work = handle + "|" + channel_id + "|" + creator.key + "|" + std::to_string(ts);
  // The payload is hashed once and the state copied for each nonce: tests
  // mint several of these at the full difficulty.
  crypto_hash_sha256_state prefix;
  crypto_hash_sha256_init(&prefix);
  crypto_hash_sha256_update(&prefix, reinterpret_cast<const uint8_t*>(work.data()), work.size());
  Bytes nonce(16);
  randombytes_buf(nonce.data(), 8);
  for (uint64_t counter = 0;; ++counter) {
    for (int i = 0; i < 8; ++i) nonce[8 + i] = static_cast<uint8_t>(counter >> (8 * i));
    crypto_hash_sha256_state state = prefix;
    crypto_hash_sha256_update(&state, nonce.data(), nonce.size());
    uint8_t digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256_final(&state, digest);
    if (crypto::LeadingZeroBits(digest) >= bits) break;
  }
  const std::string nonce_text = Base64UrlEncode(nonce);
  auto quoted = [](const std::string& s) {
    std::string out;
    json::AppendString(out, s);
    return out;
  };
  const std::string canonical = "{\"channel_id\":" + quoted(channel_id) + ",\"creator_pub_key\":" +
                                quoted(creator.key) + ",\"handle\":" + quoted(handle) +
                                ",\"pow_difficulty\":" + std::to_string(bits) + ",\"pow_nonce\":" +
                                quoted(nonce_text) + ",\"ts\":" + std::to_string(ts) + "}";
  const std::string sig = creator.Sign(canonical);
  std::string addrs;
  for (const std::string& a : hn_multiaddrs) addrs += (addrs.empty() ? "" : ",") + quoted(a);
  return "{\"handle\":" + quoted(handle) + ",\"channel_id\":" + quoted(channel_id) +
         ",\"creator_pub_key\":" + quoted(creator.key) + ",\"hn_multiaddrs\":[" + addrs +
         "],\"ts\":" + std::to_string(ts) + ",\"pow_difficulty\":" + std::to_string(bits) +
         ",\"pow_nonce\":" + quoted(nonce_text) + ",\"sig_b64\":" +
         quoted(Base64UrlEncode(AsBytes(sig))) + "}";
}

protocol::InviteDescriptor MakeInvite(const Identity& owner, int64_t expiry) {
  protocol::InviteDescriptor d;
  d.invite_id = RandomId(16);
  d.owner = owner.key;
  d.expiry = expiry;
  const Bytes input = crypto::InviteInput(d.invite_id, d.owner, expiry);
  const std::string sig = owner.Sign(AsText(input));
  d.sig = Bytes(sig.begin(), sig.end());
  return d;
}

protocol::PublishRevocationRequest MakeRevocation(const Identity& revoker, const std::string& sender) {
  protocol::PublishRevocationRequest r;
  r.revoker = revoker.key;
  r.sender = sender;
  r.revoked_at = NowSeconds();
  const Bytes input = crypto::RevokeInput(sender);
  const std::string sig = revoker.Sign(AsText(input));
  r.sig = Bytes(sig.begin(), sig.end());
  return r;
}

std::string RandomId(size_t bytes) {
  Bytes raw(bytes);
  randombytes_buf(raw.data(), raw.size());
  return Base64UrlEncode(raw);
}

std::string SendFrame(const protocol::SendMessage& msg) { return protocol::EncodeFrame("send_message", msg); }

std::string ReasonError(const std::string& reason) {
  return R"({"type":"error","payload":{"message":")" + reason + R"(","reason":")" + reason + R"("}})";
}

int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string Int64BE(int64_t v) {
  std::string out;
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(static_cast<uint64_t>(v) >> (56 - 8 * i)));
  return out;
}

std::string MediaId(std::string_view blob) {
  std::array<uint8_t, crypto_hash_sha256_BYTES> d{};
  crypto_hash_sha256(d.data(), reinterpret_cast<const unsigned char*>(blob.data()), blob.size());
  return Base64UrlEncode(d);
}

}  // namespace kestrune::testing
