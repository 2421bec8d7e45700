/*
 * Decides under the lock whether a line fits the current second's allowance, and writes it only
 * after the lock is released.
 */
#include "receiver/net/peer_lines.h"

#include <chrono>

#include "receiver/fleet/log_line.h"

namespace nimbrel::receiver {

void PeerLines::log(std::string line) {
  const SteadyTime now = clock_();
  std::size_t leftOut = 0;
  {
    std::lock_guard guard(lock_);
    if (!second_ || now - *second_ >= std::chrono::seconds(1)) {
      second_ = now;
      logged_ = 0;
    }
    if (logged_ == kPerSecond) {
      ++leftOut_;
      return;
    }
    ++logged_;
    // Takes the count and zeroes it together, so no left-out line is counted twice.
    std::swap(leftOut, leftOut_);
  }
  if (leftOut == 0) return logLine("{}", line);
  logLine("{} ({} more lines of peers left out before: at most {} a second are logged)", line,
          leftOut, kPerSecond);
}

}  // namespace nimbrel::receiver
