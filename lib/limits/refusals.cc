#include "lib/limits/refusals.h"

namespace kestrune::limits {

RefusalCounters& Refusals() noexcept {
  static RefusalCounters counters;
  return counters;
}

}  // namespace kestrune::limits
