#include "agent/stop_channel.h"

namespace nimbrel {

void StopChannel::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  closedChanged_.notify_all();
}

bool StopChannel::isClosed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

bool StopChannel::waitUntil(Clock::time_point deadline) const {
  std::unique_lock lock(mutex_);
  return closedChanged_.wait_until(lock, deadline, [this] { return closed_; });
}

bool waitOrStop(const StopChannel& stop, std::chrono::steady_clock::duration duration) {
  return stop.waitUntil(StopChannel::Clock::now() + duration);
}

}  // namespace nimbrel
