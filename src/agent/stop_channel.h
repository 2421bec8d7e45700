#pragma once

#include <chrono>

#include "base/interrupt.h"

namespace nimbrel {

// A signal that is raised once and stays raised: the signal watcher closes it, every other party
// tests it or waits on it with a deadline. A write to the server that is waiting for its peer
// watches it too, through `interrupt()`.
class StopChannel {
 public:
  using Clock = Interrupt::Clock;

  // Closes the channel; later calls do nothing.
  void close() { closed_.raise(); }
  // Whether the channel is closed, without blocking.
  bool isClosed() const { return closed_.isRaised(); }
  // Waits until the channel is closed or `deadline` has come; returns true when it is closed.
  bool waitUntil(Clock::time_point deadline) const { return closed_.waitUntil(deadline); }
  // The same state, in the form a wait on a socket can watch.
  const Interrupt& interrupt() const { return closed_; }

 private:
  Interrupt closed_;
};

}  // namespace nimbrel
