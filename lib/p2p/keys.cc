#include "lib/p2p/keys.h"

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sodium.h>

#include <optional>

#include <fmt/format.h>

namespace kestrune::p2p {
namespace {

constexpr size_t kEd25519Seed = 32;
constexpr size_t kEd25519Public = 32;

void EnsureSodium() {
  static const bool ok = sodium_init() >= 0;
  if (!ok) std::abort();  // no random source: nothing safe to do
}

// Minimal protobuf reader: enough to walk a message and skip unknown fields.
struct Reader {
  ByteView in;
  size_t pos = 0;

  std::optional<uint64_t> Varint() {
    uint64_t v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (pos >= in.size()) return std::nullopt;
      const uint8_t b = in[pos++];
      v |= uint64_t{b & 0x7fu} << shift;
      if ((b & 0x80) == 0) return v;
    }
    return std::nullopt;
  }
  std::optional<ByteView> LengthDelimited() {
    auto n = Varint();
    if (!n || *n > in.size() - pos) return std::nullopt;
    ByteView v = in.subspan(pos, static_cast<size_t>(*n));
    pos += static_cast<size_t>(*n);
    return v;
  }
  bool Skip(uint32_t wire_type) {
    switch (wire_type) {
      case 0: return Varint().has_value();
      case 1: if (in.size() - pos < 8) return false; pos += 8; return true;
      case 2: return LengthDelimited().has_value();
      case 5: if (in.size() - pos < 4) return false; pos += 4; return true;
      default: return false;
    }
  }
};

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

Result<PrivateKey> PrivateKey::Unmarshal(ByteView encoded) {
  EnsureSodium();
  Reader r{encoded};
  std::optional<uint64_t> type;
  std::optional<Bytes> data;
  while (r.pos < encoded.size()) {
    auto tag = r.Varint();
    if (!tag || *tag > UINT32_MAX) return Error::Msg("private key: malformed protobuf");
    const auto field = static_cast<uint32_t>(*tag >> 3);
    const auto wire = static_cast<uint32_t>(*tag & 7);
    if (field == 1 && wire == 0) {
      type = r.Varint();
      if (!type) return Error::Msg("private key: malformed protobuf");
    } else if (field == 2 && wire == 2) {
      auto v = r.LengthDelimited();
      if (!v) return Error::Msg("private key: malformed protobuf");
      data.emplace(v->begin(), v->end());
    } else if (field == 0 || !r.Skip(wire)) {
      return Error::Msg("private key: malformed protobuf");
    }
  }
  if (!type || !data) return Error::Msg("private key: missing required field");
  if (*type > 3) return Error::Msg("private key: bad key type");
  const auto kt = static_cast<KeyType>(*type);
  Status st;
  switch (kt) {
    case KeyType::kEd25519: st = CheckEd25519(*data); break;
    case KeyType::kRsa: st = CheckRsa(*data); break;
    case KeyType::kSecp256k1:
      if (data->size() != 32) st = Error::Msg("expected secp256k1 data size to be 32");
      break;
    case KeyType::kEcdsa: st = CheckEcdsa(*data); break;
  }
  if (!st) return st.error();
  return PrivateKey(kt, std::move(*data));
}

Bytes PrivateKey::Marshal() const {
  Bytes out;
  out.reserve(data_.size() + 6);
  AppendTag(out, 1, 0);
  AppendVarint(out, static_cast<uint64_t>(type_));
  AppendBytesField(out, 2, data_);
  return out;
}

}  // namespace kestrune::p2p
