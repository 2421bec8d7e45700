#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "fleet_store.h"
#include "metadata/collect_metadata.h"
#include "metrics.h"

namespace nimbrel::receiver {

// Carries the fleet's changes to the store in batches, one transaction each: a batch holds what
// came in since the last one, about `period` of reports. A batch that fails (a full disk, a file
// made read-only, a lock) is logged once, counted, kept, and tried again with the next one, while
// the fleet goes on being served from memory; what a failure keeps is bounded by the fleet's own
// size and its event limit.
class StoreWriter {
 public:
  StoreWriter(Fleet& fleet, FleetStore& store, Metrics& metrics, WallClock clock,
              std::size_t maxEvents);
  ~StoreWriter();
  StoreWriter(const StoreWriter&) = delete;
  StoreWriter& operator=(const StoreWriter&) = delete;

  // Commits every `period` in a thread of its own until stop().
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
  WallClock clock_;
  std::size_t maxEvents_;
  std::mutex commitLock_;  // one commit at a time
  // What is still to be written, the newest record of each instance.
  std::map<InstanceKey, InstanceRecord> upserts_;
  std::set<InstanceKey> removals_;
  std::deque<FleetEvent> events_;
  std::vector<std::chrono::steady_clock::time_point> receivedAt_;
  SystemTime eventsBefore_{};
  bool failing_ = false;

  std::mutex stopLock_;
  std::condition_variable stopped_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace nimbrel::receiver
