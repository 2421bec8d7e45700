/*
 * Fills in a default-constructed WebSocketDialOptions, so whatever is not set here, the limits
 * among them, keeps its default.
 */
#include "support/dial_options.h"

#include <chrono>
#include <utility>

#include "base/random_source.h"

namespace nimbrel::testing {

WebSocketDialOptions dialOptionsWith(Environment environment) {
  WebSocketDialOptions options;
  options.environment = std::move(environment);
  options.wallClock = [] { return std::chrono::system_clock::now(); };
  options.random = cryptographicRandom();
  return options;
}

}  // namespace nimbrel::testing
