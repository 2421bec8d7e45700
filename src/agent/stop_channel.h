#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace nimbrel {

// A signal that is raised once and stays raised: the signal watcher closes it, every other party
// tests it or waits on it with a deadline.
class StopChannel {
 public:
  using Clock = std::chrono::steady_clock;

  // Closes the channel; later calls do nothing.
  void close();
  // Whether the channel is closed, without blocking.
  bool isClosed() const;
  // Waits until the channel is closed or `deadline` has come; returns true when it is closed.
  bool waitUntil(Clock::time_point deadline) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable closedChanged_;
  bool closed_ = false;
};

// Waits for `duration` or for the stop, whichever comes first; true when the stop came first.
bool waitOrStop(const StopChannel& stop, std::chrono::steady_clock::duration duration);

}  // namespace nimbrel
