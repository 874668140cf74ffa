#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "lib/base/encoding.h"
#include "lib/base/error.h"
#include "lib/p2p/keys.h"
#include "lib/p2p/peer_id.h"

// Noise_XX_25519_ChaChaPoly_SHA256 (Noise Protocol Framework rev. 34) with the
// libp2p handshake payload, as the libp2p noise handshake document describes:
//   -> e
//   <- e, ee, s, es, payload
//   -> s, se, payload
// Every handshake and transport message travels as <u16 big-endian length>
// <message>, at most 65535 bytes; a transport message is ciphertext plus a
// 16-byte tag, so at most 65519 bytes of plaintext.
namespace kestrune::p2p::noise {

inline constexpr std::string_view kProtocolId = "/noise";
inline constexpr size_t kMaxMessage = 65535;
inline constexpr size_t kTagSize = 16;
inline constexpr size_t kMaxPlaintext = kMaxMessage - kTagSize;
inline constexpr std::string_view kSignaturePrefix = "noise-libp2p-static-key:";

struct X25519Keypair {
  std::array<uint8_t, 32> secret{};
  std::array<uint8_t, 32> pub{};
  static X25519Keypair Generate();
  static X25519Keypair FromSecret(ByteView secret32);
};

// One direction of the transport: ChaCha20-Poly1305 (IETF) keyed by Split(),
// nonce = 4 zero bytes ‖ 64-bit little-endian counter.
class CipherState {
 public:
  CipherState() = default;
  void InitializeKey(const std::array<uint8_t, 32>& key);
  bool HasKey() const { return has_key_; }
  // Appends ciphertext ‖ tag (or the plaintext when no key is set yet).
  Status EncryptWithAd(ByteView ad, ByteView plaintext, Bytes& out);
  // The same into `out`, which has room for plaintext.size() + kTagSize.
  Status EncryptTo(ByteView ad, ByteView plaintext, uint8_t* out);
  // Encrypts head ‖ body, without additional data, into `out` (room for
  // head + body + kTagSize bytes): the body is read where it lies instead of
  // being copied next to the head first. `head` is at most 64 bytes.
  Status EncryptGather(ByteView head, ByteView body, uint8_t* out);
  // Appends plaintext.
  Status DecryptWithAd(ByteView ad, ByteView ciphertext, Bytes& out);
  // Decrypts `message` (ciphertext ‖ tag) where it lies; returns the length
  // of the plaintext now at its start.
  Result<size_t> DecryptInPlace(ByteView ad, std::span<uint8_t> message);
  uint64_t Nonce() const { return nonce_; }

 private:
  std::array<uint8_t, 32> key_{};
  uint64_t nonce_ = 0;
  bool has_key_ = false;
};

// NoiseHandshakePayload { bytes identity_key = 1; bytes identity_sig = 2;
// NoiseExtensions extensions = 4; }. Extensions are carried through as bytes;
// we neither send nor use any (muxer negotiation stays in multistream).
struct HandshakePayload {
  Bytes identity_key;
  Bytes identity_sig;
  Bytes extensions;
  Bytes Encode() const;
  static Result<HandshakePayload> Decode(ByteView encoded);
};

// The Noise XX pattern itself, without the libp2p payload rules. Messages are
// unframed here.
class HandshakeState {
 public:
  HandshakeState(bool initiator, const X25519Keypair& static_key, ByteView prologue = {},
                 std::optional<X25519Keypair> ephemeral = std::nullopt);
  Result<Bytes> WriteMessage(ByteView payload);
  Result<Bytes> ReadMessage(ByteView message);
  bool Finished() const { return step_ == 3; }
  // The remote static key, known after message 2 (initiator) or 3 (responder).
  const std::array<uint8_t, 32>& RemoteStatic() const { return rs_; }
  const std::array<uint8_t, 32>& HandshakeHash() const { return h_; }
  // Initiator: {send, receive} = {k1, k2}; responder the other way round.
  std::pair<CipherState, CipherState> Split() const;

 private:
  void MixHash(ByteView data);
  Status MixKey(ByteView ikm);
  Status Dh(const std::array<uint8_t, 32>& secret, const std::array<uint8_t, 32>& pub);
  Status EncryptAndHash(ByteView plaintext, Bytes& out);
  Status DecryptAndHash(ByteView ciphertext, Bytes& out);

  bool initiator_;
  int step_ = 0;  // messages processed
  X25519Keypair s_;
  X25519Keypair e_;
  std::array<uint8_t, 32> re_{};
  std::array<uint8_t, 32> rs_{};
  std::array<uint8_t, 32> ck_{};
  std::array<uint8_t, 32> h_{};
  CipherState cipher_;
};

// Push parser for <u16 big-endian length><message> frames.
class FrameDecoder {
 public:
  void Feed(ByteView bytes);
  // The next complete frame's body; nullopt when more input is needed.
  std::optional<ByteView> Next();
  // Bytes fed but not returned as frames yet.
  Bytes TakeRemaining();
  size_t Buffered() const { return buf_.size() - pos_; }

 private:
  Bytes buf_;
  size_t pos_ = 0;
};

// The secure channel after the handshake.
class Transport {
 public:
  // Received ciphertext waits in a buffer of this size (allocated on first
  // use) until its frames are complete.
  static constexpr size_t kReceiveBuffer = 256 * 1024;

  Transport() = default;
  Transport(CipherState send, CipherState recv) : send_(send), recv_(recv) {}
  // Encrypts `plaintext` into as many frames as needed and appends them.
  Status Encrypt(ByteView plaintext, Bytes& out);
  // Appends one frame carrying head ‖ body (at most kMaxPlaintext bytes,
  // `head` at most 64), the body encrypted from where it lies.
  Status EncryptFrame(ByteView head, ByteView body, Bytes& out);
  // Both into `out`, which has room for EncryptedSize() of the plaintext's
  // length, for buffers that grow without being zero-filled first.
  static size_t EncryptedSize(size_t plaintext) {
    const size_t frames = plaintext == 0 ? 1 : (plaintext + kMaxPlaintext - 1) / kMaxPlaintext;
    return plaintext + frames * (2 + kTagSize);
  }
  Status EncryptTo(ByteView plaintext, uint8_t* out);
  Status EncryptFrameTo(ByteView head, ByteView body, uint8_t* out);
  // Feeds ciphertext bytes; appends the plaintext of every complete frame.
  // A failed frame poisons the channel: the connection must be closed.
  Status Decrypt(ByteView in, Bytes& plaintext);

  // The same without copying: read ciphertext straight into ReadSpace(),
  // report it with Commit(), then call DecryptNext() until it returns
  // nullopt. Each frame is decrypted where it lies; its plaintext stays
  // valid until the next ReadSpace(). Once every complete frame was taken,
  // ReadSpace() has room for at least one whole frame.
  std::span<uint8_t> ReadSpace();
  void Commit(size_t n) { in_end_ += n; }
  Result<std::optional<ByteView>> DecryptNext();

 private:
  CipherState send_;
  CipherState recv_;
  Bytes in_;  // [in_begin_, in_end_) received, not yet decrypted
  size_t in_begin_ = 0;
  size_t in_end_ = 0;
};

// The libp2p handshake as a push state machine over framed bytes. The
// initiator sends message 1 from Start(); each Feed() appends whatever must
// be sent next to `out`. On kDone the remote identity has been checked: its
// key signed our peer's Noise static key, and, when the dialer expected a
// peer ID, it matches.
class Handshake {
 public:
  enum class State { kPending, kDone, kFailed };

  Handshake(bool initiator, const PrivateKey& identity, const X25519Keypair& static_key,
            std::optional<PeerId> expected_remote = std::nullopt,
            std::optional<X25519Keypair> ephemeral = std::nullopt);
  Bytes Start();
  State Feed(ByteView in, Bytes& out);

  const Error& Failure() const { return error_; }
  const PeerId& RemotePeer() const { return remote_peer_; }
  const PublicKey& RemoteKey() const { return *remote_key_; }
  // Valid once kDone: the transport and any bytes received after the last
  // handshake message (they are transport frames).
  Transport TakeTransport() const;
  Bytes TakeRemaining() { return frames_.TakeRemaining(); }

 private:
  State Fail(Error e);
  Result<Bytes> OurPayload() const;
  Status CheckRemotePayload(ByteView payload);

  bool initiator_;
  PrivateKey identity_;
  std::optional<PeerId> expected_;
  HandshakeState hs_;
  FrameDecoder frames_;
  State state_ = State::kPending;
  Error error_;
  PeerId remote_peer_;
  std::optional<PublicKey> remote_key_;
  std::array<uint8_t, 32> static_pub_;
  bool sent_second_ = false;
};

// Appends a u16 length prefix and `body` (which must be <= 65535 bytes).
void AppendFrame(Bytes& out, ByteView body);

}  // namespace kestrune::p2p::noise
