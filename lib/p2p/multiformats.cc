/*
 * Encodes and decodes unsigned varints, base58 and base32, with no state kept between calls.
 * Varints are written in groups of seven bits, lowest first; ReadUvarint tells incomplete input
 * from invalid input, while ConsumeUvarint folds both into nullopt. Base58 treats its input as one
 * large number and carries leading zeros separately, whereas base32 passes bits through a small
 * buffer.
 */
#include "lib/p2p/multiformats.h"

#include <array>

namespace kestrune::p2p {
namespace {

// A character's position is its digit value, for encoding and decoding alike, so the order
// matters.
constexpr std::string_view kBase58Alphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
constexpr std::string_view kBase32Alphabet = "abcdefghijklmnopqrstuvwxyz234567";

// Base58 text longer than this is refused before the quadratic decode runs;
// nothing the system parses (peer IDs, multihashes) comes near it.
constexpr size_t kMaxBase58Text = 1024;

}  // namespace

// 300 becomes ac 02: the low seven bits (0x2c) with the continuation bit, then 300 >> 7 = 2.
// Values from 2^63 up take ten bytes, one more than ReadUvarint accepts.
void AppendUvarint(Bytes& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<uint8_t>(v));
}

size_t UvarintSize(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

VarintRead ReadUvarint(ByteView in) {
  VarintRead r;
  uint64_t v = 0;
  for (size_t i = 0; i < 9; ++i) {
    if (i >= in.size()) return r;  // kNeedMore
    const uint8_t b = in[i];
    // The largest shift is 7 * 8 = 56, so nine groups fill 63 bits and cannot overflow v.
    v |= uint64_t{b & 0x7fu} << (7 * i);
    if ((b & 0x80) == 0) {
      // A last group of zero adds nothing: 80 00 would be a second spelling of 0. A lone 00 is the
      // valid one.
      if (b == 0 && i > 0) {
        r.status = VarintStatus::kInvalid;  // not minimal
        return r;
      }
      r.status = VarintStatus::kOk;
      r.value = v;
      r.size = i + 1;
      return r;
    }
  }
  r.status = VarintStatus::kInvalid;  // longer than 9 bytes
  return r;
}

std::optional<uint64_t> ConsumeUvarint(ByteView& in) {
  const VarintRead r = ReadUvarint(in);
  // On failure the caller's view is left where it was.
  if (r.status != VarintStatus::kOk) return std::nullopt;
  in = in.subspan(r.size);
  return r.value;
}

std::string Base58Encode(ByteView data) {
  size_t zeros = 0;
  while (zeros < data.size() && data[zeros] == 0) ++zeros;
  // log(256)/log(58) ≈ 1.37
  std::vector<uint8_t> digits((data.size() - zeros) * 138 / 100 + 1, 0);
  size_t len = 0;
  for (size_t i = zeros; i < data.size(); ++i) {
    unsigned carry = data[i];
    size_t j = 0;
    // Multiplies the number so far by 256 and adds the new byte, lowest digit first from the back.
    // It goes on while j < len even without a carry, because the existing digits still need
    // multiplying. Bytes 01 00 give 256 = 4 * 58 + 24, which is "5R".
    for (auto it = digits.rbegin(); (carry != 0 || j < len) && it != digits.rend(); ++it, ++j) {
      carry += 256u * *it;
      *it = static_cast<uint8_t>(carry % 58);
      carry /= 58;
    }
    len = j;
  }
  auto it = digits.begin() + static_cast<std::ptrdiff_t>(digits.size() - len);
  while (it != digits.end() && *it == 0) ++it;
  // Leading zero bytes do not change the number, so each is kept as a '1'.
  std::string out(zeros, '1');
  for (; it != digits.end(); ++it) out.push_back(kBase58Alphabet[*it]);
  return out;
}

Result<Bytes> Base58Decode(std::string_view text) {
  if (text.size() > kMaxBase58Text) return Error::Msg("base58: input too long");
  std::array<int8_t, 128> map;
  map.fill(-1);
  for (size_t i = 0; i < kBase58Alphabet.size(); ++i) map[static_cast<uint8_t>(kBase58Alphabet[i])] = static_cast<int8_t>(i);
  size_t zeros = 0;
  while (zeros < text.size() && text[zeros] == '1') ++zeros;
  // log(58)/log(256) ≈ 0.733
  std::vector<uint8_t> b256((text.size() - zeros) * 733 / 1000 + 1, 0);
  size_t len = 0;
  for (size_t i = zeros; i < text.size(); ++i) {
    const auto c = static_cast<uint8_t>(text[i]);
    // The range test must come first, as map has only 128 entries.
    if (c >= 128 || map[c] < 0) return Error::Msg("base58: invalid character");
    unsigned carry = static_cast<unsigned>(map[c]);
    size_t j = 0;
    // The inverse of the encoder's loop, times 58 into base 256: "5R" gives 4, then 4 * 58 + 24 =
    // 256, stored as 01 00.
    for (auto it = b256.rbegin(); (carry != 0 || j < len) && it != b256.rend(); ++it, ++j) {
      carry += 58u * *it;
      *it = static_cast<uint8_t>(carry & 0xff);
      carry >>= 8;
    }
    len = j;
  }
  auto it = b256.begin() + static_cast<std::ptrdiff_t>(b256.size() - len);
  while (it != b256.end() && *it == 0) ++it;
  Bytes out(zeros, 0);
  out.insert(out.end(), it, b256.end());
  return out;
}

std::string Base32LowerEncode(ByteView data) {
  std::string out;
  out.reserve((data.size() * 8 + 4) / 5);
  uint32_t buffer = 0;
  int bits = 0;
  for (uint8_t b : data) {
    // Old bits are not cleared; they shift out at the top, and the mask with 31 picks the five
    // wanted.
    buffer = (buffer << 8) | b;
    bits += 8;
    while (bits >= 5) {
      out.push_back(kBase32Alphabet[(buffer >> (bits - 5)) & 31]);
      bits -= 5;
    }
  }
  // Pads the last group with zero bits on the right. Byte ff gives 31, then 111 padded to 11100 =
  // 28, so "74".
  if (bits > 0) out.push_back(kBase32Alphabet[(buffer << (5 - bits)) & 31]);
  return out;
}

Result<Bytes> Base32Decode(std::string_view text) {
  Bytes out;
  out.reserve(text.size() * 5 / 8);
  uint32_t buffer = 0;
  int bits = 0;
  for (char c : text) {
    int v;
    if (c >= 'a' && c <= 'z') v = c - 'a';
    else if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= '2' && c <= '7') v = c - '2' + 26;
    else return Error::Msg("base32: invalid character");
    buffer = (buffer << 5) | static_cast<uint32_t>(v);
    bits += 5;
    if (bits >= 8) {
      out.push_back(static_cast<uint8_t>(buffer >> (bits - 8)));
      bits -= 8;
    }
    // Keeps just the bits not yet written, which the final check relies on to see nonzero padding.
    buffer &= (1u << bits) - 1;
  }
  // RFC 4648 section 3.5: leftover bits must be zero and fewer than 5.
  if (bits >= 5 || buffer != 0) return Error::Msg("base32: invalid length or trailing bits");
  return out;
}

}  // namespace kestrune::p2p
