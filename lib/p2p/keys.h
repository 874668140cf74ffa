#pragma once

#include <array>
#include <cstdint>

#include "lib/base/encoding.h"
#include "lib/base/error.h"

namespace kestrune::p2p {

// Key types of the libp2p key protobufs (`enum KeyType`).
enum class KeyType : uint8_t { kRsa = 0, kEd25519 = 1, kSecp256k1 = 2, kEcdsa = 3 };

// PrivateKey is a libp2p identity key as stored in the private-key protobuf
//   message PrivateKey { required KeyType Type = 1; required bytes Data = 2; }
// Data is, per type: Ed25519 — 32-byte seed ‖ 32-byte public key (64 bytes;
// a legacy 96-byte form repeats the public key); RSA — PKCS#1 DER; Secp256k1 —
// the 32-byte scalar; ECDSA — SEC1 DER.
class PublicKey;

class PrivateKey {
 public:
  static PrivateKey GenerateEd25519();
  // Decodes the protobuf and checks Data for its key type.
  static Result<PrivateKey> Unmarshal(ByteView encoded);

  // The protobuf encoding; a generated Ed25519 key is 68 bytes.
  Bytes Marshal() const;

  KeyType Type() const { return type_; }
  const Bytes& Data() const { return data_; }

  // The matching public key. Only Ed25519 identities are supported for our
  // own host; for other types this returns an error.
  Result<PublicKey> GetPublic() const;
  // Ed25519 signature (64 bytes) over `message`.
  Result<Bytes> Sign(ByteView message) const;

  // Ed25519 only: libsodium's 64-byte secret key (seed ‖ public key) and the
  // 32-byte public key.
  ByteView Ed25519Secret() const { return data_; }
  ByteView Ed25519Public() const { return ByteView(data_).subspan(32, 32); }

 private:
  PrivateKey(KeyType type, Bytes data) : type_(type), data_(std::move(data)) {}
  KeyType type_;
  Bytes data_;
};

// PublicKey is a peer's identity key as carried in the public-key protobuf
//   message PublicKey { required KeyType Type = 1; required bytes Data = 2; }
// Data is, per type: Ed25519 — the 32-byte key; RSA — PKIX (SubjectPublicKeyInfo)
// DER; Secp256k1 — the 33-byte compressed point; ECDSA — PKIX DER.
class PublicKey {
 public:
  static PublicKey FromEd25519(ByteView key32);
  // Decodes the protobuf and checks Data for its key type. Never throws.
  static Result<PublicKey> Unmarshal(ByteView encoded);

  // Deterministic encoding (field 1, then field 2), the bytes peer IDs hash.
  Bytes Marshal() const;

  KeyType Type() const { return type_; }
  const Bytes& Data() const { return data_; }

  // Ed25519: pure Ed25519. RSA: PKCS#1 v1.5 over SHA-256. ECDSA and
  // Secp256k1: DER signature over SHA-256.
  bool Verify(ByteView message, ByteView signature) const;

  friend bool operator==(const PublicKey& a, const PublicKey& b) {
    return a.type_ == b.type_ && a.data_ == b.data_;
  }

 private:
  PublicKey(KeyType type, Bytes data) : type_(type), data_(std::move(data)) {}
  KeyType type_;
  Bytes data_;
};

// Protobuf wire helpers shared by the libp2p messages built by hand.
void AppendVarint(Bytes& out, uint64_t v);
void AppendTag(Bytes& out, uint32_t field, uint32_t wire_type);
void AppendBytesField(Bytes& out, uint32_t field, ByteView value);

}  // namespace kestrune::p2p
