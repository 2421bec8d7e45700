#pragma once

#include <chrono>
#include <thread>

namespace nimbrel::testing {

// Waits for `condition` with a deadline, without sleeping for a fixed time; false when the
// deadline passed first.
template <typename Condition>
bool eventually(Condition condition,
                std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

}  // namespace nimbrel::testing
