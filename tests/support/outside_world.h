#pragma once

#include "base/environment.h"
#include "base/outside_world.h"

namespace nimbrel::testing {

// `environment`, the system's wall clock and the cryptographic random source: a real dial that
// reads no variable of the process running the test.
OutsideWorld outsideWorldWith(Environment environment);

}  // namespace nimbrel::testing
