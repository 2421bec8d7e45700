#include <string>
#include <vector>

#include "agent/run_loop.h"

int main(int argc, char** argv) {
  return nimbrel::agentMain(std::vector<std::string>(argv, argv + argc));
}
