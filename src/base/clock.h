#pragma once

#include <chrono>
#include <functional>

#include "base/timestamp.h"

namespace nimbrel {

// Reads the wall clock. Passed in rather than read inside, so that a test gives the time stamps
// and checks them exactly.
using WallClock = std::function<SystemTime()>;

// The system's wall clock.
WallClock systemWallClock();

// How long ago something happened is read on the steady clock, which no one can step: a wall clock
// set forward must not make a deadline pass, nor one set back make it longer. The wall clock only
// says when. Both programs take it as this type; a test gives its own (tests/support/
// simulated_clock.h).
using SteadyTime = std::chrono::steady_clock::time_point;
using SteadyClock = std::function<SteadyTime()>;

// The system's steady clock.
SteadyClock systemSteadyClock();

}  // namespace nimbrel
