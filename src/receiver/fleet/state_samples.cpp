/*
 * Keeps a bounded history of fleet counts and reduces it to what a viewer's scope covers. The
 * steady reading spaces the samples, while the wall reading labels them.
 */
#include "receiver/fleet/state_samples.h"

#include <algorithm>

namespace nimbrel::receiver {

bool StateSamples::due(Moment now) const {
  std::lock_guard guard(lock_);
  // A separate flag is needed because a steady clock's epoch is arbitrary: a zero last_ would not
  // mean "none yet".
  return !taken_ || now.steady - last_ >= kPeriod;
}

void StateSamples::add(Moment now, const FleetSummary& summary) {
  Sample sample{now.wall, summary.all, summary.byAccount.size() <= kMaxAccounts, {}};
  if (sample.byAccountKept) {
    // points() searches this copy with lower_bound, so the summary must yield its accounts in
    // ascending order.
    sample.byAccount.assign(summary.byAccount.begin(), summary.byAccount.end());
  }
  std::lock_guard guard(lock_);
  taken_ = true;
  last_ = now.steady;
  samples_.push_back(std::move(sample));
  while (samples_.size() > kKept) samples_.pop_front();
}

std::vector<StateSamples::Point> StateSamples::points(const AccountScope& scope) const {
  std::lock_guard guard(lock_);
  std::vector<Point> points;
  points.reserve(samples_.size());
  for (const Sample& sample : samples_) {
    if (scope.all) {
      points.push_back({sample.time, sample.all});
      continue;
    }
    // Leaves the moment out instead of reporting zeros, which would read as an empty fleet.
    if (!sample.byAccountKept) continue;
    Point point{sample.time, {}};
    for (const std::string& account : scope.accounts) {
      const auto found = std::lower_bound(
          sample.byAccount.begin(), sample.byAccount.end(), account,
          [](const auto& entry, const std::string& name) { return entry.first < name; });
      if (found == sample.byAccount.end() || found->first != account) continue;
      point.counts.reporting += found->second.reporting;
      point.counts.stale += found->second.stale;
      point.counts.gone += found->second.gone;
    }
    points.push_back(point);
  }
  return points;
}

}  // namespace nimbrel::receiver
