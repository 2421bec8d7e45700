/*
 * Calls refreshNow() on a background thread once per period until stop() sets the flag, wakes the
 * thread and joins it.
 */
#include "fleet_refresher.h"

namespace nimbrel::receiver {

FleetRefresher::FleetRefresher(Fleet& fleet, FleetStore& store, std::function<Moment()> now)
    : fleet_(fleet), store_(store), now_(std::move(now)) {}

FleetRefresher::~FleetRefresher() {
  stop();
}

void FleetRefresher::start(std::chrono::milliseconds period) {
  thread_ = std::thread([this, period] {
    std::unique_lock lock(lock_);
    while (!stopped_.wait_for(lock, period, [this] { return stopping_; })) {
      // The lock is released during the refresh so that stop() can set its flag meanwhile; its
      // join still waits for the refresh to end.
      lock.unlock();
      refreshNow();
      lock.lock();
    }
  });
}

void FleetRefresher::stop() {
  {
    std::lock_guard guard(lock_);
    stopping_ = true;
  }
  stopped_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool FleetRefresher::refreshNow() {
  Result<FleetSnapshot> changed = store_.changes();
  if (!changed.ok()) return false;
  fleet_.absorb(std::move(changed).value(), now_());
  return true;
}

}  // namespace nimbrel::receiver
