#pragma once

#include "base/clock.h"
#include "base/environment.h"
#include "base/random_source.h"

namespace nimbrel {

// What the code reads of the world outside the process: its environment, the wall clock and the
// random source. None of it has a default: a program's main gives the process's own, once, and
// hands it down by reference; a test gives its own, or the real ones it means to use.
struct OutsideWorld {
  Environment environment;
  WallClock clock;
  RandomSource random;
};

}  // namespace nimbrel
