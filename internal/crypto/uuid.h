#pragma once

#include <string>

namespace kestrune::crypto {

// A random (version 4, RFC 9562) UUID in its 36-character lowercase text
// form, from the system's cryptographic random source.
std::string NewUuid();

}  // namespace kestrune::crypto
