#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "lib/base/encoding.h"
#include "lib/base/error.h"

// STUN messages (RFC 8489, formerly RFC 5389) with the TURN attributes of
// RFC 8656, and TURN ChannelData. Pure functions over byte spans: parsing
// never reads outside the given span and reports every malformed input as
// an error value.
namespace kestrune::stun {

inline constexpr uint32_t kMagicCookie = 0x2112A442;
inline constexpr size_t kHeaderSize = 20;
// Attributes beyond this many make the message malformed; real messages
// (ICE, TURN) carry about ten.
inline constexpr size_t kMaxAttributes = 64;

inline constexpr ErrorId kErrMalformed{"stun: malformed message"};
inline constexpr ErrorId kErrBadFingerprint{"stun: fingerprint mismatch"};

enum class Class : uint8_t { kRequest = 0, kIndication = 1, kSuccess = 2, kError = 3 };

namespace method {
inline constexpr uint16_t kBinding = 0x001;
inline constexpr uint16_t kAllocate = 0x003;
inline constexpr uint16_t kRefresh = 0x004;
inline constexpr uint16_t kSend = 0x006;
inline constexpr uint16_t kData = 0x007;
inline constexpr uint16_t kCreatePermission = 0x008;
inline constexpr uint16_t kChannelBind = 0x009;
}  // namespace method

namespace attr {
inline constexpr uint16_t kMappedAddress = 0x0001;
inline constexpr uint16_t kUsername = 0x0006;
inline constexpr uint16_t kMessageIntegrity = 0x0008;
inline constexpr uint16_t kErrorCode = 0x0009;
inline constexpr uint16_t kUnknownAttributes = 0x000A;
inline constexpr uint16_t kChannelNumber = 0x000C;
inline constexpr uint16_t kLifetime = 0x000D;
inline constexpr uint16_t kXorPeerAddress = 0x0012;
inline constexpr uint16_t kData = 0x0013;
inline constexpr uint16_t kRealm = 0x0014;
inline constexpr uint16_t kNonce = 0x0015;
inline constexpr uint16_t kXorRelayedAddress = 0x0016;
inline constexpr uint16_t kRequestedAddressFamily = 0x0017;
inline constexpr uint16_t kEvenPort = 0x0018;
inline constexpr uint16_t kRequestedTransport = 0x0019;
inline constexpr uint16_t kDontFragment = 0x001A;
inline constexpr uint16_t kMessageIntegritySha256 = 0x001C;
inline constexpr uint16_t kXorMappedAddress = 0x0020;
inline constexpr uint16_t kReservationToken = 0x0022;
inline constexpr uint16_t kPriority = 0x0024;
inline constexpr uint16_t kUseCandidate = 0x0025;
inline constexpr uint16_t kSoftware = 0x8022;
inline constexpr uint16_t kFingerprint = 0x8028;
inline constexpr uint16_t kIceControlled = 0x8029;
inline constexpr uint16_t kIceControlling = 0x802A;

// Types below 0x8000 must be understood by the receiver (RFC 8489 §14).
constexpr bool ComprehensionRequired(uint16_t type) { return type < 0x8000; }
}  // namespace attr

// REQUESTED-TRANSPORT's protocol number for UDP.
inline constexpr uint8_t kTransportUdp = 17;

using TransactionId = std::array<uint8_t, 12>;

struct Endpoint {
  boost::asio::ip::address ip;
  uint16_t port = 0;
  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

struct ErrorCode {
  int code = 0;  // 300..699
  std::string_view reason;
};

// The 16-bit message type: two class bits interleaved with 12 method bits
// (RFC 8489 §5: M11..M7 C1 M6..M4 C0 M3..M0).
constexpr uint16_t MessageType(Class c, uint16_t m) {
  const auto cls = static_cast<uint16_t>(c);
  return static_cast<uint16_t>((m & 0x000F) | ((m & 0x0070) << 1) | ((m & 0x0F80) << 2) | ((cls & 1) << 4) |
                               ((cls & 2) << 7));
}

// A parsed message. It refers to the bytes it was parsed from, which must
// outlive it.
class Message {
 public:
  struct Attribute {
    uint16_t type;
    ByteView value;
    size_t offset;  // of the attribute's header within the message
  };

  // Checks the header (leading zero bits, magic cookie, length a multiple of
  // four that matches the span exactly) and the attribute framing. As RFC
  // 8489 §14.5 and §14.7 say, attributes after MESSAGE-INTEGRITY other than
  // FINGERPRINT are ignored, and FINGERPRINT must be last; a FINGERPRINT
  // that does not match the message is an error.
  static Result<Message> Parse(ByteView data);

  Class GetClass() const { return cls_; }
  uint16_t Method() const { return method_; }
  const TransactionId& Transaction() const { return tid_; }
  ByteView Raw() const { return raw_; }
  const std::vector<Attribute>& Attributes() const { return attrs_; }

  // The first attribute of `type`, if any.
  std::optional<ByteView> Find(uint16_t type) const;
  bool Has(uint16_t type) const { return Find(type).has_value(); }

  // Typed getters: nullopt when the attribute is absent or its value is
  // malformed (wrong length, unknown address family).
  std::optional<Endpoint> GetXorAddress(uint16_t type) const;  // XOR-MAPPED/PEER/RELAYED-ADDRESS
  std::optional<Endpoint> GetMappedAddress() const;
  std::optional<std::string_view> GetText(uint16_t type) const;  // USERNAME, REALM, NONCE, SOFTWARE
  std::optional<ErrorCode> GetErrorCode() const;
  std::optional<uint32_t> GetLifetime() const;
  std::optional<uint16_t> GetChannelNumber() const;
  std::optional<uint8_t> GetRequestedTransport() const;
  std::optional<std::vector<uint16_t>> GetUnknownAttributes() const;
  // Every XOR-PEER-ADDRESS in order; nullopt when one is malformed.
  std::optional<std::vector<Endpoint>> GetXorPeerAddresses() const;

  // The comprehension-required attribute types not in `known`, each once.
  std::vector<uint16_t> UnknownRequired(std::span<const uint16_t> known) const;

  bool HasIntegrity() const { return integrity_offset_ != 0; }
  bool HasFingerprint() const { return fingerprint_; }
  // MESSAGE-INTEGRITY (HMAC-SHA1, RFC 8489 §14.5) under `key`: the short-term
  // password, or LongTermKey for the long-term mechanism. Compared in
  // constant time. False when the message carries none.
  bool CheckIntegrity(ByteView key) const;

 private:
  ByteView raw_;
  Class cls_ = Class::kRequest;
  uint16_t method_ = 0;
  TransactionId tid_{};
  std::vector<Attribute> attrs_;
  size_t integrity_offset_ = 0;
  bool fingerprint_ = false;
};

// Builds a message attribute by attribute; the header's length field stays
// current, so MESSAGE-INTEGRITY and FINGERPRINT come out right when added
// last (integrity first).
class Builder {
 public:
  Builder(Class cls, uint16_t method, const TransactionId& tid);

  Builder& Add(uint16_t type, ByteView value);
  Builder& AddText(uint16_t type, std::string_view text) { return Add(type, AsBytes(text)); }
  Builder& AddEmpty(uint16_t type) { return Add(type, {}); }
  Builder& AddU32(uint16_t type, uint32_t v);
  Builder& AddLifetime(uint32_t seconds) { return AddU32(attr::kLifetime, seconds); }
  Builder& AddXorAddress(uint16_t type, const Endpoint& ep);
  Builder& AddMappedAddress(const Endpoint& ep);
  // Class and number from `code` (300..699); the reason is cut to 763 bytes.
  Builder& AddErrorCode(int code, std::string_view reason);
  Builder& AddUnknownAttributes(std::span<const uint16_t> types);
  Builder& AddChannelNumber(uint16_t channel);
  Builder& AddRequestedTransport(uint8_t protocol);
  Builder& AddIntegrity(ByteView key);
  Builder& AddFingerprint();

  const Bytes& Data() const { return buf_; }
  Bytes Take() && { return std::move(buf_); }

 private:
  void SetLength();
  Bytes buf_;
};

// The long-term credential key: MD5(username ":" realm ":" password), the
// password already processed by OpaqueString (RFC 8489, long-term credentials).
std::array<uint8_t, 16> LongTermKey(std::string_view username, std::string_view realm, std::string_view password);

// HMAC-SHA1 of `data` under `key` (OpenSSL).
std::array<uint8_t, 20> HmacSha1(ByteView key, ByteView data);

// CRC-32 (ISO 3309, as zlib computes it).
uint32_t Crc32(ByteView data);

// The reason phrase this server sends for a STUN/TURN error code.
std::string_view ReasonPhrase(int code);

// Tells STUN from ChannelData on a shared port by the first byte (RFC 7983):
// 0..3 STUN, 64..79 ChannelData (RFC 8656 §12), anything else neither.
enum class PacketKind { kStun, kChannelData, kOther };
PacketKind Classify(ByteView packet);

// ChannelData (RFC 8656 §12.4): channel number, 16-bit length, data. Over
// UDP padding is optional, so the packet may be longer than 4 + length by
// the padding; shorter is an error. Channel numbers 0x4000..0x7FFF.
struct ChannelData {
  uint16_t channel;
  ByteView data;
};
inline constexpr uint16_t kMinChannel = 0x4000;
inline constexpr uint16_t kMaxChannel = 0x7FFF;
Result<ChannelData> ParseChannelData(ByteView packet);
// Appends the 4-byte header and the data (no padding, as over UDP).
void AppendChannelData(Bytes& out, uint16_t channel, ByteView data);

}  // namespace kestrune::stun
