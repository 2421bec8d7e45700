#include "base/clock.h"

#include <chrono>

namespace nimbrel {

WallClock systemWallClock() {
  return [] { return std::chrono::system_clock::now(); };
}

SteadyClock systemSteadyClock() {
  return [] { return std::chrono::steady_clock::now(); };
}

}  // namespace nimbrel
