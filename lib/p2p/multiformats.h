#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/encoding.h"
#include "lib/base/error.h"

// Building blocks shared by peer IDs, CIDs, multiaddrs and the length-prefixed
// wire formats: unsigned varints (multiformats unsigned-varint, at most 9
// bytes, minimal encoding), base58btc and RFC 4648 base32 (lower case, no
// padding), the two multibase alphabets the identifiers use.
namespace kestrune::p2p {

void AppendUvarint(Bytes& out, uint64_t v);
size_t UvarintSize(uint64_t v);

// Result of decoding a varint at the front of a buffer.
enum class VarintStatus : uint8_t { kOk, kNeedMore, kInvalid };
struct VarintRead {
  VarintStatus status = VarintStatus::kNeedMore;
  uint64_t value = 0;
  size_t size = 0;  // bytes consumed when kOk
};
// Decodes a multiformats unsigned varint: at most 9 bytes (63 bits), and the
// encoding must be minimal (no trailing 0x00 continuation group).
VarintRead ReadUvarint(ByteView in);

// Reads a varint and advances `in`; nullopt when truncated or invalid.
std::optional<uint64_t> ConsumeUvarint(ByteView& in);

std::string Base58Encode(ByteView data);
Result<Bytes> Base58Decode(std::string_view text);

std::string Base32LowerEncode(ByteView data);
// Accepts lower or upper case, no padding.
Result<Bytes> Base32Decode(std::string_view text);

}  // namespace kestrune::p2p
