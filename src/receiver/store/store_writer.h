#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/clock.h"
#include "receiver/fleet/metrics.h"
#include "receiver/store/fleet_store.h"

namespace nimbrel::receiver {

// Carries the fleet's changes to the store in batches, one transaction each: a batch holds what
// came in since the last one was taken, about `period` of reports (-commit-period). A batch that
// fails (a full disk, a file made read-only, a lock, a database down) is logged once, counted,
// kept, and tried again with the next one, while the fleet goes on being served from memory; what a
// failure keeps is bounded by the fleet itself: the newest record of each instance changed, and the
// events the history still holds (proposed to a shared store: as many as it may hold).
class StoreWriter {
 public:
  // `clock` is the one reports are received by: the delay from receipt to commit is read on it.
  // The waits between commits are on the system's steady clock, which a condition variable waits
  // on.
  StoreWriter(Fleet& fleet, FleetStore& store, Metrics& metrics,
              SteadyClock clock = systemSteadyClock());
  ~StoreWriter();
  StoreWriter(const StoreWriter&) = delete;
  StoreWriter& operator=(const StoreWriter&) = delete;

  // Commits about every `period` in a thread of its own until stop(), so that no report waits
  // longer than `period` from its receipt to its commit (what a crash may lose) while a commit
  // takes less than half a period.
  void start(std::chrono::milliseconds period);
  // Ends the thread after a last commit.
  void stop();

  // Takes the fleet's changes and commits them with whatever failed before; whether the store now
  // holds everything.
  bool commitNow();

 private:
  void merge(FleetChanges changes);

  Fleet& fleet_;
  FleetStore& store_;
  Metrics& metrics_;
  const SteadyClock clock_;
  std::mutex commitLock_;  // one commit at a time
  FleetChanges pending_;   // what is still to be written
  // The oldest event the store was last told to keep; none yet, so that the first commit drops
  // what the fleet did not load.
  std::uint64_t storeFirstEventKept_ = 0;
  bool failing_ = false;
  std::chrono::milliseconds period_{1000};

  std::mutex stopLock_;
  std::condition_variable stopped_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace nimbrel::receiver
