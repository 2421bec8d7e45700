#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "receiver/fleet/fleet_query.h"
#include "receiver/fleet/moment.h"

namespace nimbrel::receiver {

// The fleet's counts by state, sampled every kPeriod over the last kKept samples (a day of
// minutes), for the page's chart of when instances went down. Each sample keeps the counts of
// each account too, so that a viewer limited to accounts sees a chart of theirs only, when the
// fleet has at most kMaxAccounts accounts (beyond, only the whole fleet's counts are kept, and
// such a viewer gets no chart). Safe to use from several threads.
class StateSamples {
 public:
  static constexpr std::chrono::minutes kPeriod{1};
  static constexpr std::size_t kKept = 24 * 60;
  // 1,440 samples of 50 accounts take 4 MB at most.
  static constexpr std::size_t kMaxAccounts = 50;

  struct Sample {
    SystemTime time;
    StateTally all;
    bool byAccountKept = false;
    std::vector<std::pair<std::string, StateTally>> byAccount;  // sorted by account
  };
  struct Point {
    SystemTime time;
    StateTally counts;
  };

  // Whether a sample is due at `now`: none was taken yet, or the last one kPeriod or more ago.
  bool due(Moment now) const;
  void add(Moment now, const FleetSummary& summary);
  // The samples, oldest first, as `scope` sees them: nothing when its accounts were not kept.
  std::vector<Point> points(const AccountScope& scope) const;

 private:
  mutable std::mutex lock_;
  std::deque<Sample> samples_;
  SteadyTime last_{};
  bool taken_ = false;
};

}  // namespace nimbrel::receiver
