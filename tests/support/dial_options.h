#pragma once

#include "base/environment.h"
#include "net/websocket/websocket_client.h"

namespace nimbrel::testing {

// The agent's dial limits with `environment`, the system's wall clock and the cryptographic random
// source: a real dial that reads no variable of the process running the test.
WebSocketDialOptions dialOptionsWith(Environment environment);

}  // namespace nimbrel::testing
