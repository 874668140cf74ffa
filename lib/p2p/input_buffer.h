#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "lib/base/encoding.h"

namespace kestrune::p2p {

// Payload copies go in pieces of this size. Above a few KiB glibc's memmove
// switches to `rep movsb`, which on the AMD EPYC machines we measure on runs
// at a tenth of its speed (2.7 against 35 GB/s) whenever source and
// destination differ in alignment modulo 64, as payload moving between
// frame layouts nearly always does; below that size it keeps to its vector
// loop, at full speed for any alignment.
inline constexpr size_t kCopyPiece = 2048;

// An allocator whose elements start uninitialised: for queues that the
// cipher fills right after growing them, which std::vector would otherwise
// zero-fill first.
template <class T>
struct NoInitAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = NoInitAllocator<U>;
  };
  NoInitAllocator() = default;
  template <class U>
  NoInitAllocator(const NoInitAllocator<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};
using WireBytes = std::vector<uint8_t, NoInitAllocator<uint8_t>>;

// Appends `bytes` to `out`, growing it geometrically.
inline void AppendBytes(Bytes& out, ByteView bytes) {
  if (out.capacity() - out.size() < bytes.size()) out.reserve(std::max(out.size() + bytes.size(), 2 * out.capacity()));
  for (size_t at = 0; at < bytes.size(); at += kCopyPiece) {
    const auto from = bytes.begin() + static_cast<std::ptrdiff_t>(at);
    out.insert(out.end(), from, from + static_cast<std::ptrdiff_t>(std::min(kCopyPiece, bytes.size() - at)));
  }
}

// Moves `n` bytes from `from` down to `to` (to <= from; the ranges may
// overlap).
inline void MoveDown(uint8_t* to, const uint8_t* from, size_t n) {
  for (size_t at = 0; at < n; at += kCopyPiece) std::memmove(to + at, from + at, std::min(kCopyPiece, n - at));
}

// Appends `bytes` to a push parser's input buffer `buf`, of which the first
// `pos` bytes are consumed. The consumed prefix is dropped when everything
// was read, or when it is large and more than half the buffer, so a long
// stream neither grows the buffer nor shifts it on every call.
inline void AppendInput(Bytes& buf, size_t& pos, ByteView bytes) {
  if (pos > 0 && pos == buf.size()) {
    buf.clear();
    pos = 0;
  } else if (pos > 65536 && pos * 2 > buf.size()) {
    MoveDown(buf.data(), buf.data() + pos, buf.size() - pos);
    buf.resize(buf.size() - pos);
    pos = 0;
  }
  AppendBytes(buf, bytes);
}

}  // namespace kestrune::p2p
