#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace nimbrel {

// A latch that is raised once and stays raised, and that a wait on a socket can watch beside the
// socket: this is how a stop reaches a write that is waiting for its peer, without the platform
// knowing who stops.
class Interrupt {
 public:
  using Clock = std::chrono::steady_clock;

  Interrupt();
  ~Interrupt();
  Interrupt(const Interrupt&) = delete;
  Interrupt& operator=(const Interrupt&) = delete;

  // Raises the latch and wakes every waiter; later calls do nothing.
  void raise();
  // Whether the latch is raised, without blocking.
  bool isRaised() const;
  // Waits until the latch is raised or `deadline` has come; true when it is raised.
  bool waitUntil(Clock::time_point deadline) const;
  // A descriptor that poll() sees readable once the latch is raised, or -1 when the system gave
  // none (poll() skips a negative descriptor: a wait on a socket is then bounded only by its own
  // deadline, while isRaised and waitUntil still work).
  int descriptor() const { return eventFd_; }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable raisedChanged_;
  bool raised_ = false;
  int eventFd_ = -1;
};

}  // namespace nimbrel
