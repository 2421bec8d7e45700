#pragma once

#include <chrono>
#include <functional>

#include "base/timestamp.h"

namespace nimbrel::receiver {

// How long ago something happened is read on the steady clock, which no one can step: a wall clock
// set forward must not make the fleet silent, nor one set back make it young. The wall clock only
// says when, for the page, the API, the metrics and the store.
using SteadyTime = std::chrono::steady_clock::time_point;
using SteadyClock = std::function<SteadyTime()>;
SteadyClock systemSteadyClock();

// One moment as both clocks read it.
struct Moment {
  SystemTime wall;
  SteadyTime steady;
};

}  // namespace nimbrel::receiver
