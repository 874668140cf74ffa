#include "lib/p2p/keys.h"

#include <openssl/evp.h>
#include <openssl/core_names.h>
#include <openssl/x509.h>
#include <sodium.h>

#include <memory>
#include <optional>

#include <fmt/format.h>

#include "lib/p2p/protobuf.h"

namespace kestrune::p2p {
namespace {

constexpr size_t kEd25519Seed = 32;
constexpr size_t kEd25519Public = 32;

// Both key messages share one layout: { KeyType Type = 1; bytes Data = 2; }.
Bytes MarshalKey(KeyType type, ByteView data) {
  Bytes out;
  out.reserve(data.size() + 6);
  AppendTag(out, 1, 0);
  AppendVarint(out, static_cast<uint64_t>(type));
  AppendBytesField(out, 2, data);
  return out;
}

void EnsureSodium() {
  static const bool ok = sodium_init() >= 0;
  if (!ok) std::abort();  // no random source: nothing safe to do
}

Status CheckEd25519(Bytes& data) {
  if (data.size() == kEd25519Seed + 2 * kEd25519Public) {
    // Legacy form: the public key is repeated at the end.
    if (sodium_memcmp(data.data() + 32, data.data() + 64, 32) != 0) {
      return Error::Msg("expected redundant ed25519 public key to be redundant");
    }
    data.resize(64);
  } else if (data.size() != kEd25519Seed + kEd25519Public) {
    return Error::Msg(fmt::format("expected ed25519 data size to be 64 or 96, got {}", data.size()));
  }
  // A public half that does not belong to the seed would give an identity
  // whose signatures no peer accepts; treat such a key as damaged.
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(pk, sk, data.data());
  const bool match = sodium_memcmp(pk, data.data() + 32, 32) == 0;
  sodium_memzero(sk, sizeof sk);
  if (!match) return Error::Msg("ed25519 public key does not match its seed");
  return Ok();
}

// Parses DER private key `data` of OpenSSL type `evp_type` and returns its
// size in bits, or 0 when it does not parse.
int ParsedKeyBits(int evp_type, const Bytes& data) {
  const unsigned char* p = data.data();
  EVP_PKEY* key = d2i_PrivateKey(evp_type, nullptr, &p, static_cast<long>(data.size()));
  if (key == nullptr) return 0;
  const int bits = EVP_PKEY_get_bits(key);
  EVP_PKEY_free(key);
  return bits;
}

Status CheckRsa(const Bytes& data) {
  const int bits = ParsedKeyBits(EVP_PKEY_RSA, data);
  if (bits == 0) return Error::Msg("rsa: malformed PKCS#1 private key");
  if (bits < 2048) return Error::Msg("rsa keys must be >= 2048 bits to be useful");
  if (bits > 8192) return Error::Msg("rsa keys must be <= 8192 bits");
  return Ok();
}

Status CheckEcdsa(const Bytes& data) {
  if (ParsedKeyBits(EVP_PKEY_EC, data) == 0) return Error::Msg("ecdsa: malformed SEC1 private key");
  return Ok();
}

}  // namespace

void AppendVarint(Bytes& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<uint8_t>(v));
}

void AppendTag(Bytes& out, uint32_t field, uint32_t wire_type) { AppendVarint(out, (field << 3) | wire_type); }

void AppendBytesField(Bytes& out, uint32_t field, ByteView value) {
  AppendTag(out, field, 2);
  AppendVarint(out, value.size());
  out.insert(out.end(), value.begin(), value.end());
}

PrivateKey PrivateKey::GenerateEd25519() {
  EnsureSodium();
  Bytes sk(crypto_sign_SECRETKEYBYTES);
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  crypto_sign_keypair(pk, sk.data());
  return PrivateKey(KeyType::kEd25519, std::move(sk));
}

namespace {

// Both key protobufs share the layout {Type = 1 (varint), Data = 2 (bytes)}.
Status ParseKeyMessage(ByteView encoded, const char* what, KeyType& type, Bytes& data) {
  ProtoReader r(encoded);
  ProtoField f;
  std::optional<uint64_t> t;
  bool have_data = false;
  while (r.Next(f)) {
    if (f.number == 1 && f.wire == 0) {
      t = f.varint;
    } else if (f.number == 2 && f.wire == 2) {
      data.assign(f.bytes.begin(), f.bytes.end());
      have_data = true;
    }
  }
  if (r.Failed()) return Error::Msg(fmt::format("{}: malformed protobuf", what));
  if (!t || !have_data) return Error::Msg(fmt::format("{}: missing required field", what));
  if (*t > 3) return Error::Msg(fmt::format("{}: bad key type", what));
  type = static_cast<KeyType>(*t);
  return Ok();
}

}  // namespace

Result<PrivateKey> PrivateKey::Unmarshal(ByteView encoded) {
  EnsureSodium();
  KeyType kt;
  Bytes data;
  if (auto st = ParseKeyMessage(encoded, "private key", kt, data); !st) return st.error();
  Status st;
  switch (kt) {
    case KeyType::kEd25519: st = CheckEd25519(data); break;
    case KeyType::kRsa: st = CheckRsa(data); break;
    case KeyType::kSecp256k1:
      if (data.size() != 32) st = Error::Msg("expected secp256k1 data size to be 32");
      break;
    case KeyType::kEcdsa: st = CheckEcdsa(data); break;
  }
  if (!st) return st.error();
  return PrivateKey(kt, std::move(data));
}

Bytes PrivateKey::Marshal() const { return MarshalKey(type_, data_); }

}  // namespace kestrune::p2p

namespace kestrune::p2p {
namespace {

struct PkeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

PkeyPtr ParsePkix(const Bytes& der) {
  const unsigned char* p = der.data();
  return PkeyPtr(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
}

PkeyPtr ParseSecp256k1(const Bytes& point) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  if (ctx == nullptr) return nullptr;
  char group[] = "secp256k1";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<uint8_t*>(point.data()), point.size()),
      OSSL_PARAM_construct_end(),
  };
  EVP_PKEY* key = nullptr;
  if (EVP_PKEY_fromdata_init(ctx) <= 0 || EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) <= 0) key = nullptr;
  EVP_PKEY_CTX_free(ctx);
  return PkeyPtr(key);
}

bool VerifySha256(EVP_PKEY* key, ByteView message, ByteView signature) {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  if (md == nullptr) return false;
  bool ok = EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key) == 1 &&
            EVP_DigestVerify(md, signature.data(), signature.size(), message.data(), message.size()) == 1;
  EVP_MD_CTX_free(md);
  return ok;
}

}  // namespace

PublicKey PublicKey::FromEd25519(ByteView key32) { return PublicKey(KeyType::kEd25519, Bytes(key32.begin(), key32.end())); }

Result<PublicKey> PublicKey::Unmarshal(ByteView encoded) {
  KeyType kt;
  Bytes data;
  if (auto st = ParseKeyMessage(encoded, "public key", kt, data); !st) return st.error();
  switch (kt) {
    case KeyType::kEd25519:
      if (data.size() != crypto_sign_PUBLICKEYBYTES) {
        return Error::Msg(fmt::format("expected ed25519 public key size to be 32, got {}", data.size()));
      }
      break;
    case KeyType::kRsa: {
      auto k = ParsePkix(data);
      if (!k || EVP_PKEY_get_base_id(k.get()) != EVP_PKEY_RSA) return Error::Msg("rsa: malformed public key");
      const int bits = EVP_PKEY_get_bits(k.get());
      if (bits < 2048) return Error::Msg("rsa keys must be >= 2048 bits to be useful");
      if (bits > 8192) return Error::Msg("rsa keys must be <= 8192 bits");
      break;
    }
    case KeyType::kSecp256k1:
      if (data.size() != 33 || !ParseSecp256k1(data)) return Error::Msg("secp256k1: malformed public key");
      break;
    case KeyType::kEcdsa: {
      auto k = ParsePkix(data);
      if (!k || EVP_PKEY_get_base_id(k.get()) != EVP_PKEY_EC) return Error::Msg("ecdsa: malformed public key");
      break;
    }
  }
  return PublicKey(kt, std::move(data));
}

Bytes PublicKey::Marshal() const { return MarshalKey(type_, data_); }

bool PublicKey::Verify(ByteView message, ByteView signature) const {
  switch (type_) {
    case KeyType::kEd25519:
      EnsureSodium();
      return data_.size() == crypto_sign_PUBLICKEYBYTES && signature.size() == crypto_sign_BYTES &&
             crypto_sign_verify_detached(signature.data(), message.data(), message.size(), data_.data()) == 0;
    case KeyType::kRsa:
    case KeyType::kEcdsa: {
      auto k = ParsePkix(data_);
      return k && VerifySha256(k.get(), message, signature);
    }
    case KeyType::kSecp256k1: {
      auto k = ParseSecp256k1(data_);
      return k && VerifySha256(k.get(), message, signature);
    }
  }
  return false;
}

Result<PublicKey> PrivateKey::GetPublic() const {
  if (type_ != KeyType::kEd25519) return Error::Msg("only ed25519 identities are supported");
  return PublicKey::FromEd25519(Ed25519Public());
}

Result<Bytes> PrivateKey::Sign(ByteView message) const {
  if (type_ != KeyType::kEd25519) return Error::Msg("only ed25519 identities can sign");
  Bytes sig(crypto_sign_BYTES);
  crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), data_.data());
  return sig;
}

bool ProtoReader::Varint(uint64_t& v) {
  v = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    if (pos_ >= in_.size()) return false;
    const uint8_t b = in_[pos_++];
    v |= uint64_t{b & 0x7fu} << shift;
    if ((b & 0x80) == 0) return true;
  }
  return false;
}

bool ProtoReader::Next(ProtoField& f) {
  if (failed_ || pos_ >= in_.size()) return false;
  uint64_t tag;
  if (!Varint(tag) || tag > UINT32_MAX || (tag >> 3) == 0) {
    failed_ = true;
    return false;
  }
  f = ProtoField{};
  f.number = static_cast<uint32_t>(tag >> 3);
  f.wire = static_cast<uint32_t>(tag & 7);
  switch (f.wire) {
    case 0:
      if (!Varint(f.varint)) failed_ = true;
      break;
    case 1:
      if (in_.size() - pos_ < 8) failed_ = true; else pos_ += 8;
      break;
    case 2: {
      uint64_t n;
      if (!Varint(n) || n > in_.size() - pos_) {
        failed_ = true;
      } else {
        f.bytes = in_.subspan(pos_, static_cast<size_t>(n));
        pos_ += static_cast<size_t>(n);
      }
      break;
    }
    case 5:
      if (in_.size() - pos_ < 4) failed_ = true; else pos_ += 4;
      break;
    default:
      failed_ = true;
  }
  return !failed_;
}

}  // namespace kestrune::p2p
