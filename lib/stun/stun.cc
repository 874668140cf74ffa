#include "lib/stun/stun.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/core_names.h>
#include <openssl/params.h>

namespace kestrune::stun {
namespace {

constexpr uint32_t kFingerprintXor = 0x5354554E;
constexpr size_t kIntegritySize = 20;
constexpr size_t kMaxReason = 763;

uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t Get32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}
void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void Put32(uint8_t* p, uint32_t v) {
  Put16(p, static_cast<uint16_t>(v >> 16));
  Put16(p + 2, static_cast<uint16_t>(v));
}
constexpr size_t Padded(size_t n) { return (n + 3) & ~size_t{3}; }

// HMAC-SHA1 over `parts` in order (OpenSSL 3 EVP_MAC; the algorithm is
// fetched once).
std::array<uint8_t, kIntegritySize> HmacParts(ByteView key, std::initializer_list<ByteView> parts) {
  static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  std::array<uint8_t, kIntegritySize> out{};
  char digest[] = "SHA1";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                               OSSL_PARAM_construct_end()};
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  size_t len = 0;
  static const uint8_t kEmpty = 0;
  EVP_MAC_init(ctx, key.empty() ? &kEmpty : key.data(), key.size(), params);
  for (ByteView p : parts) EVP_MAC_update(ctx, p.data(), p.size());
  EVP_MAC_final(ctx, out.data(), &len, out.size());
  EVP_MAC_CTX_free(ctx);
  return out;
}

// Address attributes (RFC 8489 §14.1-14.2): reserved byte, family, port,
// then 4 or 16 address bytes. With `xor_with` the port and address are
// XORed with the magic cookie and transaction id.
std::optional<Endpoint> DecodeAddress(ByteView v, const TransactionId* xor_with) {
  if (v.size() < 4) return std::nullopt;
  const uint8_t family = v[1];
  uint16_t port = Get16(v.data() + 2);
  uint8_t mask[16];
  Put32(mask, kMagicCookie);
  if (xor_with) std::memcpy(mask + 4, xor_with->data(), 12);
  if (xor_with) port ^= static_cast<uint16_t>(kMagicCookie >> 16);
  if (family == 0x01 && v.size() == 8) {
    boost::asio::ip::address_v4::bytes_type b;
    for (size_t i = 0; i < 4; ++i) b[i] = v[4 + i] ^ (xor_with ? mask[i] : 0);
    return Endpoint{boost::asio::ip::address_v4(b), port};
  }
  if (family == 0x02 && v.size() == 20) {
    boost::asio::ip::address_v6::bytes_type b;
    for (size_t i = 0; i < 16; ++i) b[i] = v[4 + i] ^ (xor_with ? mask[i] : 0);
    return Endpoint{boost::asio::ip::address_v6(b), port};
  }
  return std::nullopt;
}

Bytes EncodeAddress(const Endpoint& ep, const TransactionId* xor_with) {
  uint8_t mask[16];
  Put32(mask, kMagicCookie);
  if (xor_with) std::memcpy(mask + 4, xor_with->data(), 12);
  const uint16_t port = xor_with ? static_cast<uint16_t>(ep.port ^ (kMagicCookie >> 16)) : ep.port;
  Bytes out(4);
  Put16(out.data() + 2, port);
  auto append = [&](const auto& bytes) {
    for (size_t i = 0; i < bytes.size(); ++i) out.push_back(bytes[i] ^ (xor_with ? mask[i] : 0));
  };
  if (ep.ip.is_v4()) {
    out[1] = 0x01;
    append(ep.ip.to_v4().to_bytes());
  } else {
    out[1] = 0x02;
    append(ep.ip.to_v6().to_bytes());
  }
  return out;
}

}  // namespace

Result<Message> Message::Parse(ByteView data) {
  if (data.size() < kHeaderSize || (data[0] & 0xC0) != 0) return kErrMalformed;
  const uint16_t type = Get16(data.data());
  const size_t length = Get16(data.data() + 2);
  if (Get32(data.data() + 4) != kMagicCookie || length % 4 != 0 || kHeaderSize + length != data.size()) {
    return kErrMalformed;
  }
  Message m;
  m.raw_ = data;
  m.cls_ = static_cast<Class>(((type >> 4) & 1) | ((type >> 7) & 2));
  m.method_ = static_cast<uint16_t>((type & 0x000F) | ((type >> 1) & 0x0070) | ((type >> 2) & 0x0F80));
  std::memcpy(m.tid_.data(), data.data() + 8, 12);

  size_t pos = kHeaderSize;
  while (pos < data.size()) {
    if (data.size() - pos < 4) return kErrMalformed;
    const uint16_t at = Get16(data.data() + pos);
    const size_t len = Get16(data.data() + pos + 2);
    if (Padded(len) > data.size() - pos - 4) return kErrMalformed;
    const ByteView value = data.subspan(pos + 4, len);
    const size_t at_offset = pos;
    pos += 4 + Padded(len);
    if (m.fingerprint_) return kErrMalformed;  // FINGERPRINT must be last
    if (at == attr::kFingerprint) {
      if (len != 4) return kErrMalformed;
      const uint32_t crc = Crc32(data.first(at_offset)) ^ kFingerprintXor;
      if (crc != Get32(value.data())) return kErrBadFingerprint;
      m.fingerprint_ = true;
    } else if (m.integrity_offset_ != 0) {
      continue;  // after MESSAGE-INTEGRITY: ignored
    } else if (at == attr::kMessageIntegrity) {
      if (len != kIntegritySize) return kErrMalformed;
      m.integrity_offset_ = at_offset;
    }
    if (m.attrs_.size() == kMaxAttributes) return kErrMalformed;
    m.attrs_.push_back({at, value, at_offset});
  }
  return m;
}

std::optional<ByteView> Message::Find(uint16_t type) const {
  for (const auto& a : attrs_) {
    if (a.type == type) return a.value;
  }
  return std::nullopt;
}

std::optional<Endpoint> Message::GetXorAddress(uint16_t type) const {
  auto v = Find(type);
  if (!v) return std::nullopt;
  return DecodeAddress(*v, &tid_);
}

std::optional<Endpoint> Message::GetMappedAddress() const {
  auto v = Find(attr::kMappedAddress);
  if (!v) return std::nullopt;
  return DecodeAddress(*v, nullptr);
}

std::optional<std::vector<Endpoint>> Message::GetXorPeerAddresses() const {
  std::vector<Endpoint> out;
  for (const auto& a : attrs_) {
    if (a.type != attr::kXorPeerAddress) continue;
    auto ep = DecodeAddress(a.value, &tid_);
    if (!ep) return std::nullopt;
    out.push_back(*ep);
  }
  return out;
}

std::optional<std::string_view> Message::GetText(uint16_t type) const {
  auto v = Find(type);
  if (!v) return std::nullopt;
  return AsText(*v);
}

std::optional<ErrorCode> Message::GetErrorCode() const {
  auto v = Find(attr::kErrorCode);
  if (!v || v->size() < 4) return std::nullopt;
  const int cls = (*v)[2] & 0x07;
  const int number = (*v)[3];
  if (cls < 3 || cls > 6 || number > 99) return std::nullopt;
  return ErrorCode{cls * 100 + number, AsText(v->subspan(4))};
}

std::optional<uint32_t> Message::GetLifetime() const {
  auto v = Find(attr::kLifetime);
  if (!v || v->size() != 4) return std::nullopt;
  return Get32(v->data());
}

std::optional<uint16_t> Message::GetChannelNumber() const {
  auto v = Find(attr::kChannelNumber);
  if (!v || v->size() != 4) return std::nullopt;
  return Get16(v->data());
}

std::optional<uint8_t> Message::GetRequestedTransport() const {
  auto v = Find(attr::kRequestedTransport);
  if (!v || v->size() != 4) return std::nullopt;
  return (*v)[0];
}

std::optional<std::vector<uint16_t>> Message::GetUnknownAttributes() const {
  auto v = Find(attr::kUnknownAttributes);
  if (!v || v->size() % 2 != 0) return std::nullopt;
  std::vector<uint16_t> out;
  for (size_t i = 0; i < v->size(); i += 2) out.push_back(Get16(v->data() + i));
  return out;
}

std::vector<uint16_t> Message::UnknownRequired(std::span<const uint16_t> known) const {
  std::vector<uint16_t> out;
  for (const auto& a : attrs_) {
    if (!attr::ComprehensionRequired(a.type) || a.type == attr::kMessageIntegrity) continue;
    if (std::find(known.begin(), known.end(), a.type) != known.end()) continue;
    if (std::find(out.begin(), out.end(), a.type) == out.end()) out.push_back(a.type);
  }
  return out;
}

bool Message::CheckIntegrity(ByteView key) const {
  if (integrity_offset_ == 0) return false;
  // RFC 8489 §14.5: the HMAC covers the message up to the attribute, with
  // the header's length counting through the end of MESSAGE-INTEGRITY.
  uint8_t header[kHeaderSize];
  std::memcpy(header, raw_.data(), kHeaderSize);
  Put16(header + 2, static_cast<uint16_t>(integrity_offset_ + 4 + kIntegritySize - kHeaderSize));
  const auto mac =
      HmacParts(key, {ByteView(header, kHeaderSize), raw_.subspan(kHeaderSize, integrity_offset_ - kHeaderSize)});
  return CRYPTO_memcmp(mac.data(), raw_.data() + integrity_offset_ + 4, kIntegritySize) == 0;
}

Builder::Builder(Class cls, uint16_t method, const TransactionId& tid) : buf_(kHeaderSize) {
  Put16(buf_.data(), MessageType(cls, method));
  Put32(buf_.data() + 4, kMagicCookie);
  std::memcpy(buf_.data() + 8, tid.data(), 12);
}

void Builder::SetLength() { Put16(buf_.data() + 2, static_cast<uint16_t>(buf_.size() - kHeaderSize)); }

Builder& Builder::Add(uint16_t type, ByteView value) {
  const size_t at = buf_.size();
  buf_.resize(at + 4 + Padded(value.size()), 0);
  Put16(buf_.data() + at, type);
  Put16(buf_.data() + at + 2, static_cast<uint16_t>(value.size()));
  if (!value.empty()) std::memcpy(buf_.data() + at + 4, value.data(), value.size());
  SetLength();
  return *this;
}

Builder& Builder::AddU32(uint16_t type, uint32_t v) {
  uint8_t b[4];
  Put32(b, v);
  return Add(type, b);
}

Builder& Builder::AddXorAddress(uint16_t type, const Endpoint& ep) {
  TransactionId tid;
  std::memcpy(tid.data(), buf_.data() + 8, 12);
  return Add(type, EncodeAddress(ep, &tid));
}

Builder& Builder::AddMappedAddress(const Endpoint& ep) { return Add(attr::kMappedAddress, EncodeAddress(ep, nullptr)); }

Builder& Builder::AddErrorCode(int code, std::string_view reason) {
  reason = reason.substr(0, kMaxReason);
  Bytes v(4);
  v[2] = static_cast<uint8_t>(code / 100);
  v[3] = static_cast<uint8_t>(code % 100);
  v.insert(v.end(), reason.begin(), reason.end());
  return Add(attr::kErrorCode, v);
}

Builder& Builder::AddUnknownAttributes(std::span<const uint16_t> types) {
  Bytes v(types.size() * 2);
  for (size_t i = 0; i < types.size(); ++i) Put16(v.data() + 2 * i, types[i]);
  return Add(attr::kUnknownAttributes, v);
}

Builder& Builder::AddChannelNumber(uint16_t channel) {
  uint8_t b[4] = {0, 0, 0, 0};
  Put16(b, channel);
  return Add(attr::kChannelNumber, b);
}

Builder& Builder::AddRequestedTransport(uint8_t protocol) {
  const uint8_t b[4] = {protocol, 0, 0, 0};
  return Add(attr::kRequestedTransport, b);
}

Builder& Builder::AddIntegrity(ByteView key) {
  // The length must already count the attribute being added.
  const size_t at = buf_.size();
  Add(attr::kMessageIntegrity, std::array<uint8_t, kIntegritySize>{});
  const auto mac = HmacParts(key, {ByteView(buf_.data(), at)});
  std::memcpy(buf_.data() + at + 4, mac.data(), kIntegritySize);
  return *this;
}

Builder& Builder::AddFingerprint() {
  const size_t at = buf_.size();
  Add(attr::kFingerprint, std::array<uint8_t, 4>{});
  Put32(buf_.data() + at + 4, Crc32(ByteView(buf_.data(), at)) ^ kFingerprintXor);
  return *this;
}

std::array<uint8_t, 20> HmacSha1(ByteView key, ByteView data) { return HmacParts(key, {data}); }

std::array<uint8_t, 16> LongTermKey(std::string_view username, std::string_view realm, std::string_view password) {
  std::array<uint8_t, 16> out{};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned len = 0;
  EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
  EVP_DigestUpdate(ctx, username.data(), username.size());
  EVP_DigestUpdate(ctx, ":", 1);
  EVP_DigestUpdate(ctx, realm.data(), realm.size());
  EVP_DigestUpdate(ctx, ":", 1);
  EVP_DigestUpdate(ctx, password.data(), password.size());
  EVP_DigestFinal_ex(ctx, out.data(), &len);
  EVP_MD_CTX_free(ctx);
  return out;
}

uint32_t Crc32(ByteView data) {
  static const auto table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  uint32_t c = 0xFFFFFFFFu;
  for (uint8_t b : data) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

std::string_view ReasonPhrase(int code) {
  switch (code) {
    case 300:
      return "Try Alternate";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 420:
      return "Unknown Attribute";
    case 437:
      return "Allocation Mismatch";
    case 438:
      return "Stale Nonce";
    case 440:
      return "Address Family not Supported";
    case 441:
      return "Wrong Credentials";
    case 442:
      return "Unsupported Transport Protocol";
    case 443:
      return "Peer Address Family Mismatch";
    case 486:
      return "Allocation Quota Reached";
    case 500:
      return "Server Error";
    case 508:
      return "Insufficient Capacity";
    default:
      return "Error";
  }
}

PacketKind Classify(ByteView packet) {
  if (packet.empty()) return PacketKind::kOther;
  if (packet[0] <= 3) return PacketKind::kStun;
  if (packet[0] >= 64 && packet[0] <= 79) return PacketKind::kChannelData;
  return PacketKind::kOther;
}

Result<ChannelData> ParseChannelData(ByteView packet) {
  if (packet.size() < 4) return kErrMalformed;
  const uint16_t channel = Get16(packet.data());
  const size_t len = Get16(packet.data() + 2);
  if (channel < kMinChannel || channel > kMaxChannel || packet.size() - 4 < len || packet.size() > 4 + Padded(len)) {
    return kErrMalformed;
  }
  return ChannelData{channel, packet.subspan(4, len)};
}

void AppendChannelData(Bytes& out, uint16_t channel, ByteView data) {
  const size_t at = out.size();
  out.resize(at + 4 + data.size());
  Put16(out.data() + at, channel);
  Put16(out.data() + at + 2, static_cast<uint16_t>(data.size()));
  if (!data.empty()) std::memcpy(out.data() + at + 4, data.data(), data.size());
}

}  // namespace kestrune::stun
