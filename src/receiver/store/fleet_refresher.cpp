/*
 * One thread waits a period, reads the store's changes and hands them to the fleet, until stop()
 * wakes and joins it.
 */
#include "receiver/store/fleet_refresher.h"

#include "receiver/fleet/log_line.h"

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
      // Unlocked so that stop() can set its flag during a read; its join still waits for that
      // read.
      lock.unlock();
      refreshNow();
      lock.lock();
    }
  });
}

void FleetRefresher::stop() {
  {
    // Set under the lock, or the wake-up could fall between the thread's check and its wait.
    std::lock_guard guard(lock_);
    stopping_ = true;
  }
  stopped_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void FleetRefresher::refreshNow() {
  Result<FleetSnapshot> changed = store_.changes();
  if (!changed.ok()) {
    // Three failures and then a success log two lines: the first failure and the recovery.
    if (!failing_) {
      logLine(
          "store: reading what the other receivers wrote: {}; the fleet is served as last read"
          " and read again every -refresh-period",
          changed.error().message);
    }
    failing_ = true;
    return;
  }
  if (failing_) logLine("store: read again");
  failing_ = false;
  fleet_.absorb(std::move(changed).value(), now_());
}

}  // namespace nimbrel::receiver
