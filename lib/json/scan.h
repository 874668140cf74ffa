#pragma once

// Byte-class scanning for the string hot paths: find the first byte in
// [p, end) that needs attention. SSE2 (always present on x86-64) takes 16
// bytes per step; other targets take 8 with SWAR arithmetic.

#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kestrune::json::scan {

// Which bytes stop the scan, besides '"' and '\' which always do.
enum Extra : unsigned {
  kControls = 1,    // bytes below 0x20
  kNonAscii = 2,    // bytes 0x80 and above
  kHtml = 4,        // '<', '>', '&'
};

template <unsigned kExtra>
inline bool IsStop(uint8_t c) {
  if (c == '"' || c == '\\') return true;
  if ((kExtra & kControls) && c < 0x20) return true;
  if ((kExtra & kNonAscii) && c >= 0x80) return true;
  if ((kExtra & kHtml) && (c == '<' || c == '>' || c == '&')) return true;
  return false;
}

template <unsigned kExtra>
inline const char* FindStop(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i below_space = _mm_set1_epi8(0x1f);
  const __m128i lt = _mm_set1_epi8('<');
  const __m128i gt = _mm_set1_epi8('>');
  const __m128i amp = _mm_set1_epi8('&');
  for (; end - p >= 16; p += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i hit = _mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash));
    if constexpr (kExtra & kControls) {
      // x <= 0x1f (unsigned) exactly when max(x, 0x1f) == 0x1f.
      hit = _mm_or_si128(hit, _mm_cmpeq_epi8(_mm_max_epu8(x, below_space), below_space));
    }
    if constexpr (kExtra & kHtml) {
      hit = _mm_or_si128(hit, _mm_or_si128(_mm_cmpeq_epi8(x, lt), _mm_or_si128(_mm_cmpeq_epi8(x, gt),
                                                                             _mm_cmpeq_epi8(x, amp))));
    }
    unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
    if constexpr (kExtra & kNonAscii) mask |= static_cast<unsigned>(_mm_movemask_epi8(x));
    if (mask) return p + std::countr_zero(mask);
  }
#else
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  auto zero = [](uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  auto eq = [&](uint64_t v, uint8_t b) { return zero(v ^ (kOnes * b)); };
  for (; end - p >= 8; p += 8) {
    uint64_t x;
    std::memcpy(&x, p, 8);
    // Borrows only mark lanes above the first true hit: the lowest bit is exact.
    uint64_t m = eq(x, '"') | eq(x, '\\');
    if constexpr (kExtra & kControls) m |= (x - kOnes * 0x20) & ~x & kHigh;
    if constexpr (kExtra & kNonAscii) m |= x & kHigh;
    if constexpr (kExtra & kHtml) m |= eq(x, '<') | eq(x, '>') | eq(x, '&');
    if (m) return p + (std::countr_zero(m) >> 3);
  }
#endif
  while (p < end && !IsStop<kExtra>(static_cast<uint8_t>(*p))) ++p;
  return p;
}

}  // namespace kestrune::json::scan
