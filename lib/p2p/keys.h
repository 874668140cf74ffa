#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "lib/base/encoding.h"
#include "lib/base/error.h"

struct evp_pkey_st;  // OpenSSL's EVP_PKEY

namespace kestrune::p2p {

// Key types of the libp2p key protobufs (`enum KeyType`).
enum class KeyType : uint8_t { kRsa = 0, kEd25519 = 1, kSecp256k1 = 2, kEcdsa = 3 };

// PrivateKey is a libp2p identity key as stored in the private-key protobuf
//   message PrivateKey { required KeyType Type = 1; required bytes Data = 2; }
// Data is, per type: Ed25519 — 32-byte seed ‖ 32-byte public key (64 bytes;
// a legacy 96-byte form repeats the public key); RSA — PKCS#1 DER; Secp256k1 —
// the 32-byte scalar; ECDSA — SEC1 DER (RFC 5915 ECPrivateKey).
class PublicKey;

class PrivateKey {
 public:
  static PrivateKey GenerateEd25519();
  // Decodes the protobuf, checks Data for its key type and derives the public
  // key, so that a key that decodes can also sign.
  static Result<PrivateKey> Unmarshal(ByteView encoded);

  // The protobuf encoding; a generated Ed25519 key is 68 bytes.
  Bytes Marshal() const;

  KeyType Type() const { return type_; }
  const Bytes& Data() const { return data_; }

  // The matching public key (never an error for a decoded or generated key).
  Result<PublicKey> GetPublic() const;
  // A signature over `message` as the libp2p key document specifies it:
  // Ed25519 — pure Ed25519, 64 bytes; RSA — PKCS#1 v1.5 over SHA-256;
  // ECDSA and Secp256k1 — DER-encoded ECDSA over SHA-256.
  Result<Bytes> Sign(ByteView message) const;

 private:
  PrivateKey(KeyType type, Bytes data, Bytes public_data, std::shared_ptr<evp_pkey_st> pkey)
      : type_(type), data_(std::move(data)), public_data_(std::move(public_data)), pkey_(std::move(pkey)) {}
  KeyType type_;
  Bytes data_;
  Bytes public_data_;  // Data of the public-key protobuf
  // The parsed OpenSSL key of the RSA, ECDSA and Secp256k1 types, shared by
  // copies (OpenSSL keys may sign from several threads at once).
  std::shared_ptr<evp_pkey_st> pkey_;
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
  friend class PrivateKey;
  PublicKey(KeyType type, Bytes data) : type_(type), data_(std::move(data)) {}
  KeyType type_;
  Bytes data_;
};

// Protobuf wire helpers shared by the libp2p messages built by hand.
void AppendVarint(Bytes& out, uint64_t v);
void AppendTag(Bytes& out, uint32_t field, uint32_t wire_type);
void AppendBytesField(Bytes& out, uint32_t field, ByteView value);

}  // namespace kestrune::p2p
