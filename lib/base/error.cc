/*
 * Converts an Error into a std::runtime_error carrying its text.
 */
#include "lib/base/error.h"

#include <stdexcept>

namespace kestrune {

void throw_exception_from_error(const Error& e, const boost::source_location&) {
  throw std::runtime_error(e.Text());
}

}  // namespace kestrune
