#pragma once

#include <functional>

#include "base/timestamp.h"

namespace nimbrel {

// Reads the wall clock. Passed in rather than read inside, so that a test gives the time stamps
// and checks them exactly.
using WallClock = std::function<SystemTime()>;

// The system's wall clock.
WallClock systemWallClock();

}  // namespace nimbrel
