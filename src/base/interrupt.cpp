#include "base/interrupt.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace nimbrel {

Interrupt::Interrupt() : eventFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Interrupt::~Interrupt() {
  if (eventFd_ >= 0) ::close(eventFd_);
}

void Interrupt::raise() {
  {
    std::lock_guard lock(mutex_);
    if (raised_) return;
    raised_ = true;
  }
  // The counter is never read back, so the descriptor stays readable for good.
  if (eventFd_ >= 0) {
    const std::uint64_t one = 1;
    (void)!::write(eventFd_, &one, sizeof one);
  }
  raisedChanged_.notify_all();
}

bool Interrupt::isRaised() const {
  std::lock_guard lock(mutex_);
  return raised_;
}

bool Interrupt::waitUntil(Clock::time_point deadline) const {
  std::unique_lock lock(mutex_);
  return raisedChanged_.wait_until(lock, deadline, [this] { return raised_; });
}

}  // namespace nimbrel
