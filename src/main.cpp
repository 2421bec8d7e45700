/*
 * Hands the arguments to agentMain and returns its result as exit status.
 */
#include <string>
#include <vector>

#include "agent/agent_main.h"

int main(int argc, char** argv) {
  return nimbrel::agentMain(std::vector<std::string>(argv, argv + argc));
}
