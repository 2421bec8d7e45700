#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "receiver/store/fleet_store.h"

namespace nimbrel::receiver {

// Keeps the fleet of a receiver that shares its store with others as the store has it: every
// `period`, in a thread of its own, what any receiver wrote since the last read goes into the fleet
// (Fleet::absorb), so that each one serves the whole fleet. A read that fails (the database down)
// is logged once and tried again every period.
class FleetRefresher {
 public:
  FleetRefresher(Fleet& fleet, FleetStore& store, std::function<Moment()> now);
  ~FleetRefresher();
  FleetRefresher(const FleetRefresher&) = delete;
  FleetRefresher& operator=(const FleetRefresher&) = delete;

  void start(std::chrono::milliseconds period);
  void stop();

 private:
  void refreshNow();

  Fleet& fleet_;
  FleetStore& store_;
  std::function<Moment()> now_;
  std::mutex lock_;
  std::condition_variable stopped_;
  bool stopping_ = false;
  bool failing_ = false;
  std::thread thread_;
};

}  // namespace nimbrel::receiver
