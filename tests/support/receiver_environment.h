#pragma once

#include "receiver/receiver.h"

namespace nimbrel::testing {

// The outside world of a receiver run in-process: the system's wall and steady clocks, a machine
// name of its own ("receiver-test"), report lines to the test's standard output and no store. A
// test replaces what it holds still, watches or keeps.
receiver::ReceiverEnvironment receiverEnvironment();

}  // namespace nimbrel::testing
