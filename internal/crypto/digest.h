#pragma once

// Proof-of-work strength of a digest, shared by every proof the node checks
// (first-contact tokens, directory records, channel handles), so that they
// all count bits the same way.

#include "lib/base/encoding.h"

namespace kestrune::crypto {

// Leading zero bits of a digest, most significant bit of byte 0 first; all
// zeros count 8 per byte.
int LeadingZeroBits(ByteView digest);

}  // namespace kestrune::crypto
