#include "lib/p2p/noise.h"

#include <sodium.h>

#include <cstring>

#include "lib/p2p/input_buffer.h"
#include "lib/p2p/protobuf.h"

namespace kestrune::p2p::noise {
namespace {

constexpr std::string_view kProtocolName = "Noise_XX_25519_ChaChaPoly_SHA256";
constexpr size_t kDhLen = 32;

using Hash = std::array<uint8_t, 32>;

void EnsureSodium() {
  static const bool ok = sodium_init() >= 0;
  if (!ok) std::abort();
}

Hash Hmac(const Hash& key, ByteView a, ByteView b = {}) {
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, key.data(), key.size());
  crypto_auth_hmacsha256_update(&st, a.data(), a.size());
  crypto_auth_hmacsha256_update(&st, b.data(), b.size());
  Hash out;
  crypto_auth_hmacsha256_final(&st, out.data());
  return out;
}

// HKDF with two outputs (Noise section 4.3).
std::pair<Hash, Hash> Hkdf2(const Hash& ck, ByteView ikm) {
  const Hash temp = Hmac(ck, ikm);
  const uint8_t one = 1;
  const Hash out1 = Hmac(temp, ByteView(&one, 1));
  const uint8_t two = 2;
  const Hash out2 = Hmac(temp, out1, ByteView(&two, 1));
  return {out1, out2};
}

void MakeNonce(uint64_t n, uint8_t nonce[12]) {
  std::memset(nonce, 0, 4);
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<uint8_t>(n >> (8 * i));
}

}  // namespace

X25519Keypair X25519Keypair::Generate() {
  EnsureSodium();
  X25519Keypair k;
  randombytes_buf(k.secret.data(), k.secret.size());
  crypto_scalarmult_base(k.pub.data(), k.secret.data());
  return k;
}

X25519Keypair X25519Keypair::FromSecret(ByteView secret32) {
  EnsureSodium();
  X25519Keypair k;
  std::memcpy(k.secret.data(), secret32.data(), 32);
  crypto_scalarmult_base(k.pub.data(), k.secret.data());
  return k;
}

void CipherState::InitializeKey(const std::array<uint8_t, 32>& key) {
  key_ = key;
  nonce_ = 0;
  has_key_ = true;
}

Status CipherState::EncryptWithAd(ByteView ad, ByteView plaintext, Bytes& out) {
  if (!has_key_) {
    out.insert(out.end(), plaintext.begin(), plaintext.end());
    return Ok();
  }
  const size_t off = out.size();
  out.resize(off + plaintext.size() + kTagSize);
  if (auto st = EncryptTo(ad, plaintext, out.data() + off); !st) {
    out.resize(off);
    return st;
  }
  return Ok();
}

Status CipherState::EncryptTo(ByteView ad, ByteView plaintext, uint8_t* out) {
  if (!has_key_) {
    if (!plaintext.empty()) std::memcpy(out, plaintext.data(), plaintext.size());
    return Ok();
  }
  // Noise reserves nonce 2^64-1; a channel that gets there must be rekeyed or
  // dropped, and we drop it.
  if (nonce_ == UINT64_MAX) return Error::Msg("noise: nonce exhausted");
  uint8_t nonce[12];
  MakeNonce(nonce_, nonce);
  unsigned long long clen = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt(out, &clen, plaintext.data(), plaintext.size(), ad.data(), ad.size(),
                                            nullptr, nonce, key_.data());
  ++nonce_;
  return Ok();
}

// The ChaCha20-Poly1305 AEAD of RFC 8439 section 2.8 from its two parts, so
// that the plaintext may come in two pieces: the Poly1305 key is the start
// of ChaCha20 block 0, the plaintext is encrypted from block 1 on, and the
// tag covers the ciphertext padded to 16 bytes followed by the 64-bit
// little-endian lengths of the additional data (none) and the ciphertext.
// Both passes are the ones libsodium's own AEAD makes.
Status CipherState::EncryptGather(ByteView head, ByteView body, uint8_t* out) {
  const size_t total = head.size() + body.size();
  if (!has_key_) {
    if (!head.empty()) std::memcpy(out, head.data(), head.size());
    if (!body.empty()) std::memcpy(out + head.size(), body.data(), body.size());
    return Ok();
  }
  if (head.size() > 64) return Error::Msg("noise: gathered head too long");
  if (nonce_ == UINT64_MAX) return Error::Msg("noise: nonce exhausted");
  uint8_t nonce[12];
  MakeNonce(nonce_, nonce);
  uint8_t block[64];
  crypto_stream_chacha20_ietf(block, sizeof block, nonce, key_.data());
  crypto_onetimeauth_poly1305_state mac;
  crypto_onetimeauth_poly1305_init(&mac, block);
  // ChaCha20 goes by 64-byte blocks, counted from 1: the first one takes
  // the head and the start of the body from a copy, the rest of the body is
  // encrypted where it lies.
  const size_t first = std::min<size_t>(total, sizeof block);
  const size_t body_first = first - head.size();
  if (!head.empty()) std::memcpy(block, head.data(), head.size());
  if (body_first > 0) std::memcpy(block + head.size(), body.data(), body_first);
  crypto_stream_chacha20_ietf_xor_ic(out, block, first, nonce, 1, key_.data());
  if (total > first) {
    crypto_stream_chacha20_ietf_xor_ic(out + first, body.data() + body_first, total - first, nonce, 2, key_.data());
  }
  sodium_memzero(block, sizeof block);
  static constexpr uint8_t kZeros[16] = {};
  crypto_onetimeauth_poly1305_update(&mac, out, total);
  crypto_onetimeauth_poly1305_update(&mac, kZeros, (16 - total % 16) % 16);
  uint8_t lengths[16] = {};  // additional data: 0 bytes
  for (int i = 0; i < 8; ++i) lengths[8 + i] = static_cast<uint8_t>(uint64_t{total} >> (8 * i));
  crypto_onetimeauth_poly1305_update(&mac, lengths, sizeof lengths);
  crypto_onetimeauth_poly1305_final(&mac, out + total);
  ++nonce_;
  return Ok();
}

Result<size_t> CipherState::DecryptInPlace(ByteView ad, std::span<uint8_t> message) {
  if (!has_key_) return message.size();
  if (message.size() < kTagSize) return Error::Msg("noise: ciphertext shorter than its tag");
  if (nonce_ == UINT64_MAX) return Error::Msg("noise: nonce exhausted");
  uint8_t nonce[12];
  MakeNonce(nonce_, nonce);
  // libsodium authenticates the ciphertext before it writes any plaintext,
  // and the ChaCha20 stream works in place.
  unsigned long long mlen = 0;
  if (crypto_aead_chacha20poly1305_ietf_decrypt(message.data(), &mlen, nullptr, message.data(), message.size(),
                                                ad.data(), ad.size(), nonce, key_.data()) != 0) {
    return Error::Msg("noise: decryption failed");
  }
  ++nonce_;
  return static_cast<size_t>(mlen);
}

Status CipherState::DecryptWithAd(ByteView ad, ByteView ciphertext, Bytes& out) {
  if (!has_key_) {
    out.insert(out.end(), ciphertext.begin(), ciphertext.end());
    return Ok();
  }
  if (ciphertext.size() < kTagSize) return Error::Msg("noise: ciphertext shorter than its tag");
  if (nonce_ == UINT64_MAX) return Error::Msg("noise: nonce exhausted");
  uint8_t nonce[12];
  MakeNonce(nonce_, nonce);
  const size_t off = out.size();
  out.resize(off + ciphertext.size() - kTagSize);
  unsigned long long mlen = 0;
  if (crypto_aead_chacha20poly1305_ietf_decrypt(out.data() + off, &mlen, nullptr, ciphertext.data(), ciphertext.size(),
                                                ad.data(), ad.size(), nonce, key_.data()) != 0) {
    out.resize(off);
    return Error::Msg("noise: decryption failed");
  }
  ++nonce_;
  return Ok();
}

Bytes HandshakePayload::Encode() const {
  Bytes out;
  if (!identity_key.empty()) AppendBytesField(out, 1, identity_key);
  if (!identity_sig.empty()) AppendBytesField(out, 2, identity_sig);
  if (!extensions.empty()) AppendBytesField(out, 4, extensions);
  return out;
}

Result<HandshakePayload> HandshakePayload::Decode(ByteView encoded) {
  HandshakePayload p;
  ProtoReader r(encoded);
  ProtoField f;
  while (r.Next(f)) {
    if (f.wire != 2) continue;
    if (f.number == 1) p.identity_key.assign(f.bytes.begin(), f.bytes.end());
    else if (f.number == 2) p.identity_sig.assign(f.bytes.begin(), f.bytes.end());
    else if (f.number == 4) p.extensions.assign(f.bytes.begin(), f.bytes.end());
  }
  if (r.Failed()) return Error::Msg("noise: malformed handshake payload");
  return p;
}

HandshakeState::HandshakeState(bool initiator, const X25519Keypair& static_key, ByteView prologue,
                               std::optional<X25519Keypair> ephemeral)
    : initiator_(initiator), s_(static_key), e_(ephemeral ? *ephemeral : X25519Keypair::Generate()) {
  EnsureSodium();
  // The protocol name is exactly HASHLEN bytes, so h starts as the name itself.
  static_assert(kProtocolName.size() == 32);
  std::memcpy(h_.data(), kProtocolName.data(), 32);
  ck_ = h_;
  MixHash(prologue);
}

void HandshakeState::MixHash(ByteView data) {
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  crypto_hash_sha256_update(&st, h_.data(), h_.size());
  crypto_hash_sha256_update(&st, data.data(), data.size());
  crypto_hash_sha256_final(&st, h_.data());
}

Status HandshakeState::MixKey(ByteView ikm) {
  auto [ck, k] = Hkdf2(ck_, ikm);
  ck_ = ck;
  cipher_.InitializeKey(k);
  return Ok();
}

Status HandshakeState::Dh(const std::array<uint8_t, 32>& secret, const std::array<uint8_t, 32>& pub) {
  std::array<uint8_t, 32> shared;
  // libsodium refuses low-order points (an all-zero result).
  if (crypto_scalarmult(shared.data(), secret.data(), pub.data()) != 0) {
    return Error::Msg("noise: invalid remote public key");
  }
  auto st = MixKey(shared);
  sodium_memzero(shared.data(), shared.size());
  return st;
}

Status HandshakeState::EncryptAndHash(ByteView plaintext, Bytes& out) {
  const size_t off = out.size();
  if (auto st = cipher_.EncryptWithAd(h_, plaintext, out); !st) return st;
  MixHash(ByteView(out).subspan(off));
  return Ok();
}

Status HandshakeState::DecryptAndHash(ByteView ciphertext, Bytes& out) {
  if (auto st = cipher_.DecryptWithAd(h_, ciphertext, out); !st) return st;
  MixHash(ciphertext);
  return Ok();
}

Result<Bytes> HandshakeState::WriteMessage(ByteView payload) {
  Bytes out;
  const bool my_turn = initiator_ ? (step_ == 0 || step_ == 2) : step_ == 1;
  if (!my_turn || step_ >= 3) return Error::Msg("noise: not our turn to write");
  if (step_ == 0) {  // -> e
    out.insert(out.end(), e_.pub.begin(), e_.pub.end());
    MixHash(e_.pub);
  } else if (step_ == 1) {  // <- e, ee, s, es
    out.insert(out.end(), e_.pub.begin(), e_.pub.end());
    MixHash(e_.pub);
    if (auto st = Dh(e_.secret, re_); !st) return st.error();
    if (auto st = EncryptAndHash(s_.pub, out); !st) return st.error();
    if (auto st = Dh(s_.secret, re_); !st) return st.error();
  } else {  // -> s, se
    if (auto st = EncryptAndHash(s_.pub, out); !st) return st.error();
    if (auto st = Dh(s_.secret, re_); !st) return st.error();
  }
  if (auto st = EncryptAndHash(payload, out); !st) return st.error();
  ++step_;
  return out;
}

Result<Bytes> HandshakeState::ReadMessage(ByteView msg) {
  const bool their_turn = initiator_ ? step_ == 1 : (step_ == 0 || step_ == 2);
  if (!their_turn || step_ >= 3) return Error::Msg("noise: not our turn to read");
  Bytes payload;
  const size_t s_len = kDhLen + (step_ == 0 ? 0 : kTagSize);
  if (step_ == 0) {  // -> e
    if (msg.size() < kDhLen) return Error::Msg("noise: message 1 too short");
    std::memcpy(re_.data(), msg.data(), kDhLen);
    MixHash(re_);
    msg = msg.subspan(kDhLen);
  } else if (step_ == 1) {  // <- e, ee, s, es
    if (msg.size() < kDhLen + s_len + kTagSize) return Error::Msg("noise: message 2 too short");
    std::memcpy(re_.data(), msg.data(), kDhLen);
    MixHash(re_);
    if (auto st = Dh(e_.secret, re_); !st) return st.error();
    Bytes rs;
    if (auto st = DecryptAndHash(msg.subspan(kDhLen, s_len), rs); !st) return st.error();
    std::memcpy(rs_.data(), rs.data(), kDhLen);
    if (auto st = Dh(e_.secret, rs_); !st) return st.error();
    msg = msg.subspan(kDhLen + s_len);
  } else {  // -> s, se
    if (msg.size() < s_len + kTagSize) return Error::Msg("noise: message 3 too short");
    Bytes rs;
    if (auto st = DecryptAndHash(msg.first(s_len), rs); !st) return st.error();
    std::memcpy(rs_.data(), rs.data(), kDhLen);
    if (auto st = Dh(e_.secret, rs_); !st) return st.error();
    msg = msg.subspan(s_len);
  }
  if (auto st = DecryptAndHash(msg, payload); !st) return st.error();
  ++step_;
  return payload;
}

std::pair<CipherState, CipherState> HandshakeState::Split() const {
  auto [k1, k2] = Hkdf2(ck_, {});
  CipherState c1, c2;
  c1.InitializeKey(k1);
  c2.InitializeKey(k2);
  if (initiator_) return {c1, c2};
  return {c2, c1};
}

void AppendFrame(Bytes& out, ByteView body) {
  out.push_back(static_cast<uint8_t>(body.size() >> 8));
  out.push_back(static_cast<uint8_t>(body.size()));
  out.insert(out.end(), body.begin(), body.end());
}

void FrameDecoder::Feed(ByteView bytes) {
  AppendInput(buf_, pos_, bytes);
}

std::optional<ByteView> FrameDecoder::Next() {
  const size_t avail = buf_.size() - pos_;
  if (avail < 2) return std::nullopt;
  const size_t len = (size_t{buf_[pos_]} << 8) | buf_[pos_ + 1];
  if (avail - 2 < len) return std::nullopt;
  ByteView body(buf_.data() + pos_ + 2, len);
  pos_ += 2 + len;
  return body;
}

Bytes FrameDecoder::TakeRemaining() {
  Bytes out(buf_.begin() + static_cast<std::ptrdiff_t>(pos_), buf_.end());
  buf_.clear();
  pos_ = 0;
  return out;
}

namespace {

// Grows `out` by `n` bytes, geometrically: it is often a connection's queue
// that many small messages are appended to, and an exact reserve would copy
// it each time.
uint8_t* Grow(Bytes& out, size_t n) {
  const size_t at = out.size();
  if (at + n > out.capacity()) out.reserve(std::max(at + n, 2 * out.capacity()));
  out.resize(at + n);
  return out.data() + at;
}

void PutLength(uint8_t* out, size_t len) {
  out[0] = static_cast<uint8_t>(len >> 8);
  out[1] = static_cast<uint8_t>(len);
}

}  // namespace

Status Transport::Encrypt(ByteView plaintext, Bytes& out) {
  const size_t at = out.size();
  auto st = EncryptTo(plaintext, Grow(out, EncryptedSize(plaintext.size())));
  if (!st) out.resize(at);
  return st;
}

Status Transport::EncryptFrame(ByteView head, ByteView body, Bytes& out) {
  const size_t at = out.size();
  auto st = EncryptFrameTo(head, body, Grow(out, 2 + head.size() + body.size() + kTagSize));
  if (!st) out.resize(at);
  return st;
}

Status Transport::EncryptTo(ByteView plaintext, uint8_t* out) {
  if (!send_.HasKey()) return Error::Msg("noise: transport without a key");
  do {
    const size_t n = std::min(plaintext.size(), kMaxPlaintext);
    PutLength(out, n + kTagSize);
    if (auto st = send_.EncryptTo({}, plaintext.first(n), out + 2); !st) return st;
    out += 2 + n + kTagSize;
    plaintext = plaintext.subspan(n);
  } while (!plaintext.empty());
  return Ok();
}

Status Transport::EncryptFrameTo(ByteView head, ByteView body, uint8_t* out) {
  const size_t total = head.size() + body.size();
  if (total > kMaxPlaintext) return Error::Msg("noise: frame too long");
  if (!send_.HasKey()) return Error::Msg("noise: transport without a key");
  PutLength(out, total + kTagSize);
  return send_.EncryptGather(head, body, out + 2);
}

Status Transport::Decrypt(ByteView in, Bytes& plaintext) {
  do {
    const std::span<uint8_t> space = ReadSpace();
    const size_t n = std::min(space.size(), in.size());
    if (n > 0) std::memcpy(space.data(), in.data(), n);
    Commit(n);
    in = in.subspan(n);
    for (;;) {
      auto frame = DecryptNext();
      if (!frame) return frame.error();
      if (!*frame) break;
      AppendBytes(plaintext, **frame);
    }
  } while (!in.empty());
  return Ok();
}

std::span<uint8_t> Transport::ReadSpace() {
  if (in_.size() < kReceiveBuffer) in_.resize(kReceiveBuffer);
  const size_t left = in_end_ - in_begin_;
  if (left == 0) {
    in_begin_ = in_end_ = 0;
  } else if (in_.size() - in_end_ < 2 + kMaxMessage) {
    // What is left is the start of one frame: move it to the front, so the
    // rest of that frame and the frames after it land behind it.
    MoveDown(in_.data(), in_.data() + in_begin_, left);
    in_begin_ = 0;
    in_end_ = left;
  }
  return std::span<uint8_t>(in_).subspan(in_end_);
}

Result<std::optional<ByteView>> Transport::DecryptNext() {
  const size_t avail = in_end_ - in_begin_;
  if (avail < 2) return std::optional<ByteView>();
  const size_t len = (size_t{in_[in_begin_]} << 8) | in_[in_begin_ + 1];
  if (avail - 2 < len) return std::optional<ByteView>();
  const std::span<uint8_t> message(in_.data() + in_begin_ + 2, len);
  in_begin_ += 2 + len;
  auto n = recv_.DecryptInPlace({}, message);
  if (!n) return n.error();
  return std::optional<ByteView>(message.first(*n));
}

Handshake::Handshake(bool initiator, const PrivateKey& identity, const X25519Keypair& static_key,
                     std::optional<PeerId> expected_remote, std::optional<X25519Keypair> ephemeral)
    : initiator_(initiator), identity_(identity), expected_(std::move(expected_remote)),
      hs_(initiator, static_key, {}, ephemeral), static_pub_(static_key.pub) {}

Handshake::State Handshake::Fail(Error e) {
  error_ = std::move(e);
  return state_ = State::kFailed;
}

Result<Bytes> Handshake::OurPayload() const {
  auto pub = identity_.GetPublic();
  if (!pub) return pub.error();
  Bytes msg(kSignaturePrefix.begin(), kSignaturePrefix.end());
  msg.insert(msg.end(), static_pub_.begin(), static_pub_.end());
  auto sig = identity_.Sign(msg);
  if (!sig) return sig.error();
  HandshakePayload p;
  p.identity_key = pub->Marshal();
  p.identity_sig = std::move(*sig);
  return p.Encode();
}

Status Handshake::CheckRemotePayload(ByteView payload) {
  auto p = HandshakePayload::Decode(payload);
  if (!p) return p.error();
  auto key = PublicKey::Unmarshal(p->identity_key);
  if (!key) return key.error().Wrap("noise: remote identity key");
  Bytes msg(kSignaturePrefix.begin(), kSignaturePrefix.end());
  msg.insert(msg.end(), hs_.RemoteStatic().begin(), hs_.RemoteStatic().end());
  if (!key->Verify(msg, p->identity_sig)) return Error::Msg("noise: bad static key signature");
  PeerId id = PeerId::FromPublicKey(*key);
  if (expected_ && *expected_ != id) return Error::Msg("noise: peer id mismatch: got " + id.ToString());
  remote_peer_ = std::move(id);
  remote_key_ = std::move(*key);
  return Ok();
}

Bytes Handshake::Start() {
  Bytes out;
  if (!initiator_) return out;
  auto m1 = hs_.WriteMessage({});
  if (!m1) {
    Fail(m1.error());
    return out;
  }
  AppendFrame(out, *m1);
  return out;
}

Handshake::State Handshake::Feed(ByteView in, Bytes& out) {
  if (state_ != State::kPending) return state_;
  frames_.Feed(in);
  while (auto frame = frames_.Next()) {
    auto payload = hs_.ReadMessage(*frame);
    if (!payload) return Fail(payload.error());
    if (initiator_) {
      // Message 2 carries the responder's identity; answer with message 3.
      if (auto st = CheckRemotePayload(*payload); !st) return Fail(st.error());
      auto ours = OurPayload();
      if (!ours) return Fail(ours.error());
      auto m3 = hs_.WriteMessage(*ours);
      if (!m3) return Fail(m3.error());
      AppendFrame(out, *m3);
      return state_ = State::kDone;
    }
    if (!hs_.Finished() && remote_key_ == std::nullopt && !sent_second_) {
      // Message 1: its payload must be empty; answer with message 2.
      auto ours = OurPayload();
      if (!ours) return Fail(ours.error());
      auto m2 = hs_.WriteMessage(*ours);
      if (!m2) return Fail(m2.error());
      AppendFrame(out, *m2);
      sent_second_ = true;
      continue;
    }
    if (auto st = CheckRemotePayload(*payload); !st) return Fail(st.error());
    return state_ = State::kDone;
  }
  return state_;
}

Transport Handshake::TakeTransport() const {
  auto [send, recv] = hs_.Split();
  return Transport(send, recv);
}

}  // namespace kestrune::p2p::noise
