#pragma once

#include "base/clock.h"
#include "base/timestamp.h"

namespace nimbrel::receiver {

// One moment as both clocks read it (base/clock.h): the steady one decides how long ago, so that
// a wall clock set forward does not make the fleet silent, nor one set back make it young; the
// wall one says when, for the page, the API, the metrics and the store.
struct Moment {
  SystemTime wall;
  SteadyTime steady;
};

}  // namespace nimbrel::receiver
