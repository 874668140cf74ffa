#include "lib/base/clock.h"

namespace kestrune {

SystemClock& SystemClock::Instance() {
  static SystemClock clock;
  return clock;
}

}  // namespace kestrune
