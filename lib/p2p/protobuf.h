#pragma once

#include <cstdint>

#include "lib/base/encoding.h"
#include "lib/p2p/keys.h"

// A tiny protobuf wire reader for the handful of libp2p messages we parse by
// hand (keys, Noise handshake payload, identify). It walks fields in order and
// reports malformed input as an error instead of throwing.
namespace kestrune::p2p {

struct ProtoField {
  uint32_t number = 0;
  uint32_t wire = 0;  // 0 varint, 1 fixed64, 2 length-delimited, 5 fixed32
  uint64_t varint = 0;
  ByteView bytes;  // wire type 2 only
};

class ProtoReader {
 public:
  explicit ProtoReader(ByteView in) : in_(in) {}

  // Reads the next field; false at the end of input or on malformed input
  // (then Failed() is true).
  bool Next(ProtoField& f);
  bool Failed() const { return failed_; }

 private:
  bool Varint(uint64_t& v);
  ByteView in_;
  size_t pos_ = 0;
  bool failed_ = false;
};

inline void AppendVarintField(Bytes& out, uint32_t field, uint64_t v) {
  AppendTag(out, field, 0);
  AppendVarint(out, v);
}

}  // namespace kestrune::p2p
