/*
 * Joins the caller's environment variables, which it takes over by move, with the real clock and
 * random source.
 */
#include "support/outside_world.h"

#include <utility>

#include "base/clock.h"
#include "base/random_source.h"

namespace nimbrel::testing {

OutsideWorld outsideWorldWith(Environment environment) {
  return OutsideWorld{std::move(environment), systemWallClock(), cryptographicRandom()};
}

}  // namespace nimbrel::testing
