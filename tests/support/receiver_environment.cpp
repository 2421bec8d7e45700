/*
 * Fills in the clocks, output and machine name of a fresh receiver environment and leaves its
 * other members at their defaults.
 */
#include "support/receiver_environment.h"

#include <unistd.h>

namespace nimbrel::testing {

receiver::ReceiverEnvironment receiverEnvironment() {
  receiver::ReceiverEnvironment environment;
  environment.clock = systemWallClock();
  environment.steadyClock = systemSteadyClock();
  environment.output = receiver::descriptorOutput(STDOUT_FILENO);
  environment.machineName = "receiver-test";
  return environment;
}

}  // namespace nimbrel::testing
