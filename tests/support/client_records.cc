#include "tests/support/client_records.h"

#include <sodium.h>

#include <chrono>

#include "internal/crypto/canonical.h"
#include "internal/protocol/frame.h"
#include "lib/base/encoding.h"

namespace kestrune::testing {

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
  Bytes nonce(16);
  randombytes_buf(nonce.data(), 8);
  for (uint64_t counter = 0;; ++counter) {
    for (int i = 0; i < 8; ++i) nonce[8 + i] = static_cast<uint8_t>(counter >> (8 * i));
    const Bytes input = crypto::PowInput(from, to, ts, nonce);
    uint8_t digest[32];
    crypto_hash_sha256(digest, input.data(), input.size());
    int zeros = 0;
    for (uint8_t b : digest) {
      if (b == 0) {
        zeros += 8;
        continue;
      }
      zeros += __builtin_clz(b) - 24;
      break;
    }
    if (zeros >= bits) {
      t.nonce = nonce;
      return t;
    }
  }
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

}  // namespace kestrune::testing
