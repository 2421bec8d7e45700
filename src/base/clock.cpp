#include "base/clock.h"

#include <chrono>

namespace nimbrel {

WallClock systemWallClock() {
  return [] { return std::chrono::system_clock::now(); };
}

}  // namespace nimbrel
