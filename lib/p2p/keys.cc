#include "lib/p2p/keys.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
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

struct PkeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

// OpenSSL leaves the reasons of a failed parse on the thread's error queue;
// nothing reads them, so they are dropped rather than left to pile up.
template <class T>
T Quiet(T value) {
  ERR_clear_error();
  return value;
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

// Parses a DER private key of OpenSSL type `evp_type` (PKCS#1 for RSA, SEC1
// for EC).
PkeyPtr ParsePrivateDer(int evp_type, const Bytes& data) {
  const unsigned char* p = data.data();
  return Quiet(PkeyPtr(d2i_PrivateKey(evp_type, nullptr, &p, static_cast<long>(data.size()))));
}

// Whether the public half of a parsed key pair belongs to its private half
// (a damaged key file otherwise signs what its published key rejects).
bool PairMatches(EVP_PKEY* key) {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr),
                                                                   &EVP_PKEY_CTX_free);
  return Quiet(ctx && EVP_PKEY_pairwise_check(ctx.get()) == 1);
}

// SubjectPublicKeyInfo DER of `key`: the public-key Data of RSA and ECDSA.
Result<Bytes> PkixOf(EVP_PKEY* key) {
  const int n = i2d_PUBKEY(key, nullptr);
  if (n <= 0) return Quiet(Error::Msg("cannot encode public key"));
  Bytes out(static_cast<size_t>(n));
  unsigned char* p = out.data();
  if (i2d_PUBKEY(key, &p) != n) return Quiet(Error::Msg("cannot encode public key"));
  return out;
}

Status CheckRsaBits(int bits) {
  if (bits < 2048) return Error::Msg("rsa keys must be >= 2048 bits to be useful");
  if (bits > 8192) return Error::Msg("rsa keys must be <= 8192 bits");
  return Ok();
}

// secp256k1 from its 32-byte big-endian scalar, which must lie in [1, n-1].
// Also returns the 33-byte compressed public point (SEC1 section 2.3.3).
Result<PkeyPtr> Secp256k1FromScalar(const Bytes& scalar, Bytes& compressed) {
  struct Parts {
    EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_secp256k1);
    BIGNUM* priv = nullptr;
    EC_POINT* pub = nullptr;
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM* params = nullptr;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    ~Parts() {
      EVP_PKEY_CTX_free(ctx);
      OSSL_PARAM_free(params);
      OSSL_PARAM_BLD_free(bld);
      EC_POINT_free(pub);
      BN_clear_free(priv);
      EC_GROUP_free(group);
      ERR_clear_error();
    }
  } k;
  const Error bad = Error::Msg("secp256k1: malformed private key");
  if (scalar.size() != 32) return Error::Msg("expected secp256k1 data size to be 32");
  if (k.group == nullptr || k.bld == nullptr || k.ctx == nullptr) return bad;
  k.priv = BN_secure_new();
  if (k.priv == nullptr || BN_bin2bn(scalar.data(), 32, k.priv) == nullptr) return bad;
  if (BN_is_zero(k.priv) || BN_cmp(k.priv, EC_GROUP_get0_order(k.group)) >= 0) {
    return Error::Msg("secp256k1: private scalar out of range");
  }
  k.pub = EC_POINT_new(k.group);
  compressed.resize(33);
  if (k.pub == nullptr || EC_POINT_mul(k.group, k.pub, k.priv, nullptr, nullptr, nullptr) != 1 ||
      EC_POINT_point2oct(k.group, k.pub, POINT_CONVERSION_COMPRESSED, compressed.data(), compressed.size(), nullptr) !=
          compressed.size()) {
    return bad;
  }
  if (OSSL_PARAM_BLD_push_utf8_string(k.bld, OSSL_PKEY_PARAM_GROUP_NAME, "secp256k1", 0) != 1 ||
      OSSL_PARAM_BLD_push_BN(k.bld, OSSL_PKEY_PARAM_PRIV_KEY, k.priv) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(k.bld, OSSL_PKEY_PARAM_PUB_KEY, compressed.data(), compressed.size()) != 1 ||
      (k.params = OSSL_PARAM_BLD_to_param(k.bld)) == nullptr) {
    return bad;
  }
  EVP_PKEY* key = nullptr;
  if (EVP_PKEY_fromdata_init(k.ctx) != 1 || EVP_PKEY_fromdata(k.ctx, &key, EVP_PKEY_KEYPAIR, k.params) != 1) return bad;
  return PkeyPtr(key);
}

// Checks `data` of key type `type` and derives the public-key Data and, for
// the OpenSSL types, the parsed key.
Status DecodePrivate(KeyType type, Bytes& data, Bytes& public_data, PkeyPtr& pkey) {
  switch (type) {
    case KeyType::kEd25519:
      if (auto st = CheckEd25519(data); !st) return st;
      public_data.assign(data.begin() + kEd25519Seed, data.end());
      return Ok();
    case KeyType::kRsa: {
      pkey = ParsePrivateDer(EVP_PKEY_RSA, data);
      if (!pkey) return Error::Msg("rsa: malformed PKCS#1 private key");
      if (auto st = CheckRsaBits(EVP_PKEY_get_bits(pkey.get())); !st) return st;
      if (!PairMatches(pkey.get())) return Error::Msg("rsa: private key components do not match");
      break;
    }
    case KeyType::kEcdsa:
      pkey = ParsePrivateDer(EVP_PKEY_EC, data);
      if (!pkey) return Error::Msg("ecdsa: malformed SEC1 private key");
      // SEC1 carries the public point beside the scalar; one that is not
      // the scalar's would be published while signatures match the scalar.
      if (!PairMatches(pkey.get())) return Error::Msg("ecdsa: public key does not match the private key");
      break;
    case KeyType::kSecp256k1: {
      auto k = Secp256k1FromScalar(data, public_data);
      if (!k) return k.error();
      pkey = std::move(*k);
      return Ok();
    }
  }
  auto pub = PkixOf(pkey.get());
  if (!pub) return pub.error();
  public_data = std::move(*pub);
  return Ok();
}

// secp256k1 signatures carry the low S of the pair (s, n - s) that both
// verify (BIP 62 "low S"): the libp2p implementations sign that way, and some
// verify only that (js-libp2p's noble-secp256k1 refuses a high S).
Result<Bytes> LowS(const Bytes& der) {
  struct Parts {
    ECDSA_SIG* sig = nullptr;
    EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_secp256k1);
    BIGNUM* half = BN_new();
    ~Parts() {
      BN_free(half);
      EC_GROUP_free(group);
      ECDSA_SIG_free(sig);
      ERR_clear_error();
    }
  } k;
  const unsigned char* p = der.data();
  k.sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
  if (k.sig == nullptr || k.group == nullptr || k.half == nullptr) return Error::Msg("sign: bad signature");
  const BIGNUM* order = EC_GROUP_get0_order(k.group);
  if (BN_rshift1(k.half, order) != 1) return Error::Msg("sign: bad signature");
  const BIGNUM* r = ECDSA_SIG_get0_r(k.sig);
  const BIGNUM* s = ECDSA_SIG_get0_s(k.sig);
  if (BN_cmp(s, k.half) <= 0) return der;
  BIGNUM* low = BN_new();
  BIGNUM* r2 = BN_dup(r);
  if (low == nullptr || r2 == nullptr || BN_sub(low, order, s) != 1 || ECDSA_SIG_set0(k.sig, r2, low) != 1) {
    BN_free(low);
    BN_free(r2);
    return Error::Msg("sign: bad signature");
  }
  const int n = i2d_ECDSA_SIG(k.sig, nullptr);
  if (n <= 0) return Error::Msg("sign: bad signature");
  Bytes out(static_cast<size_t>(n));
  unsigned char* q = out.data();
  if (i2d_ECDSA_SIG(k.sig, &q) != n) return Error::Msg("sign: bad signature");
  return out;
}

Result<Bytes> SignSha256(EVP_PKEY* key, ByteView message) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  size_t len = 0;
  if (!md || EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
      EVP_DigestSign(md.get(), nullptr, &len, message.data(), message.size()) != 1) {
    return Quiet(Error::Msg("sign: cannot start"));
  }
  Bytes sig(len);
  if (EVP_DigestSign(md.get(), sig.data(), &len, message.data(), message.size()) != 1) {
    return Quiet(Error::Msg("sign: failed"));
  }
  sig.resize(len);
  return sig;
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
  return PrivateKey(KeyType::kEd25519, std::move(sk), Bytes(pk, pk + sizeof pk), nullptr);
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
  Bytes public_data;
  PkeyPtr pkey;
  if (auto st = DecodePrivate(kt, data, public_data, pkey); !st) return st.error();
  return PrivateKey(kt, std::move(data), std::move(public_data), std::shared_ptr<EVP_PKEY>(std::move(pkey)));
}

Bytes PrivateKey::Marshal() const { return MarshalKey(type_, data_); }

}  // namespace kestrune::p2p

namespace kestrune::p2p {
namespace {

PkeyPtr ParsePkix(const Bytes& der) {
  const unsigned char* p = der.data();
  return Quiet(PkeyPtr(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()))));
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
  return Quiet(PkeyPtr(key));
}

bool VerifySha256(EVP_PKEY* key, ByteView message, ByteView signature) {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  if (md == nullptr) return false;
  bool ok = EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key) == 1 &&
            EVP_DigestVerify(md, signature.data(), signature.size(), message.data(), message.size()) == 1;
  EVP_MD_CTX_free(md);
  return Quiet(ok);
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
      if (auto st = CheckRsaBits(EVP_PKEY_get_bits(k.get())); !st) return st.error();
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
  if (public_data_.empty()) return Error::Msg("private key has no public half");
  return PublicKey(type_, public_data_);
}

Result<Bytes> PrivateKey::Sign(ByteView message) const {
  if (type_ == KeyType::kEd25519) {
    Bytes sig(crypto_sign_BYTES);
    crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), data_.data());
    return sig;
  }
  if (!pkey_) return Error::Msg("private key cannot sign");
  auto sig = SignSha256(pkey_.get(), message);
  if (sig && type_ == KeyType::kSecp256k1) return LowS(*sig);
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
