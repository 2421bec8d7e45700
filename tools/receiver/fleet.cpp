/*
 * Keeps the latest record of each instance in a map ordered by account and ID, and beside it a
 * bounded log of events. record() and sweep() change both under one lock; the reading methods take
 * the same lock and work out each state from the time they are given. When changes are tracked,
 * the writers also gather changed keys, removed keys and new events, which takeChanges() hands
 * over as a batch. restore() fills the map and the log from a snapshot without gathering anything,
 * so restored data is not sent back as a change.
 */
#include "fleet.h"

#include <algorithm>
#include <limits>

namespace nimbrel::receiver {
namespace {

// Receipt times kept for the delay histogram while the store cannot commit; beyond this the
// delay of further reports goes unmeasured rather than memory growing.
constexpr std::size_t kMaxPendingReceipts = 1 << 16;

}  // namespace

std::string_view stateName(InstanceState state) {
  switch (state) {
    case InstanceState::kReporting:
      return "reporting";
    case InstanceState::kStale:
      return "stale";
    case InstanceState::kGone:
      return "gone";
  }
  return "unknown";
}

// Goes through stateName, so the two directions cannot disagree. The match is exact and
// case-sensitive, and "unknown" names no state.
std::optional<InstanceState> stateNamed(std::string_view name) {
  for (const InstanceState state :
       {InstanceState::kReporting, InstanceState::kStale, InstanceState::kGone}) {
    if (stateName(state) == name) return state;
  }
  return std::nullopt;
}

Fleet::Fleet(FleetSettings settings) : settings_(settings) {}

void Fleet::restore(FleetSnapshot snapshot) {
  std::lock_guard guard(lock_);
  for (auto& [key, record] : snapshot.instances) instances_[key] = std::move(record);
  for (FleetEvent& event : snapshot.events) {
    // New IDs must stay above all restored ones, because events() searches by ID: after events 7
    // and 9 the next is 10.
    nextEventID_ = std::max(nextEventID_, event.id + 1);
    const InstanceKey key{event.accountID, event.instanceID};
    // Rebuilds the gone list by replaying the events, which works only when they come oldest
    // first: "gone" followed by "appeared" leaves the instance off the list, the reverse leaves it
    // on.
    if (event.kind == "gone") gone_[key] = event.time;
    if (event.kind == "appeared") gone_.erase(key);
    events_.push_back(std::move(event));
  }
  while (events_.size() > settings_.maxEvents) events_.pop_front();
}

// Keeps a key out of both sets at once: an instance that was removed and reports again before the
// next takeChanges() becomes an update, not a removal. The caller must hold lock_.
void Fleet::markDirty(const InstanceKey& key) {
  if (!settings_.trackChanges) return;
  removed_.erase(key);
  dirty_.insert(key);
}

// The caller must hold lock_; locking again here would be an error, as std::mutex is not
// recursive.
void Fleet::addEvent(SystemTime time, const InstanceKey& key, std::string kind, std::string before,
                     std::string after) {
  FleetEvent event{nextEventID_++,  time, key.first, key.second, std::move(kind), std::move(before),
                   std::move(after)};
  if (settings_.trackChanges) {
    // This has to be a copy, made before the event is moved into events_ below.
    newEvents_.push_back(event);
    if (newEvents_.size() > settings_.maxEvents) newEvents_.pop_front();
  }
  events_.push_back(std::move(event));
  if (events_.size() > settings_.maxEvents) events_.pop_front();
}

void Fleet::record(const InstanceMetadata& report, const std::string& peer, SystemTime now,
                   std::chrono::steady_clock::time_point receivedAt) {
  std::lock_guard guard(lock_);
  const InstanceKey key{report.AccountID, report.InstanceID};
  auto [found, added] = instances_.try_emplace(key);
  InstanceRecord& record = found->second;
  if (added) {
    record.firstSeen = now;
    gone_.erase(key);
    addEvent(now, key, "appeared");
  } else {
    const InstanceMetadata& old = record.report;
    // Depends on the mark set by sweep(), not on the time elapsed: an instance silent for 95
    // seconds that reports before the next sweep gets neither "stale" nor "came_back", so the two
    // events stay paired.
    if (record.markedStale) addEvent(now, key, "came_back");
    if (old.InstanceType != report.InstanceType) {
      addEvent(now, key, "type_changed", old.InstanceType, report.InstanceType);
    }
    if (old.Region != report.Region)
      addEvent(now, key, "region_changed", old.Region, report.Region);
    if (old.IPv4 != report.IPv4) addEvent(now, key, "ipv4_changed", old.IPv4, report.IPv4);
  }
  record.report = report;
  record.peer = peer;
  // A clock stepped back must not make an instance look older than its last report.
  record.lastSeen = std::max(record.lastSeen, now);
  record.markedStale = false;
  ++record.reports;
  // Needed even when no event was added, since the time and the count of reports have changed.
  markDirty(key);
  if (settings_.trackChanges && receivedAt_.size() < kMaxPendingReceipts) {
    receivedAt_.push_back(receivedAt);
  }
}

// The longer limit is tested first, or a gone instance would count as stale. With the default
// settings, 89 seconds of silence is reporting, 90 is stale and seven days is gone. It takes no
// lock, so methods that already hold lock_ can call it.
InstanceState Fleet::stateAt(const InstanceRecord& record, SystemTime now) const {
  const auto silent = now - record.lastSeen;
  if (silent >= settings_.forgetAfter) return InstanceState::kGone;
  if (silent >= settings_.staleAfter) return InstanceState::kStale;
  return InstanceState::kReporting;
}

void Fleet::sweep(SystemTime now) {
  std::lock_guard guard(lock_);
  for (auto it = instances_.begin(); it != instances_.end();) {
    const InstanceState state = stateAt(it->second, now);
    if (state == InstanceState::kGone) {
      // All uses of the key come before the erase, which destroys the node that it->first refers
      // to.
      addEvent(now, it->first, "gone");
      gone_[it->first] = now;
      if (settings_.trackChanges) {
        dirty_.erase(it->first);
        removed_.insert(it->first);
      }
      it = instances_.erase(it);
      continue;
    }
    // The mark limits a silence to one "stale" event, however many sweeps see it; the next report
    // clears it.
    if (state == InstanceState::kStale && !it->second.markedStale) {
      it->second.markedStale = true;
      addEvent(now, it->first, "stale");
      markDirty(it->first);
    }
    ++it;
  }
  // The same cut-off applies to the events and the gone list. Events are dropped from the front
  // until one is young enough.
  const SystemTime horizon = now - settings_.history;
  while (!events_.empty() && events_.front().time < horizon) events_.pop_front();
  std::erase_if(gone_, [horizon](const auto& entry) { return entry.second < horizon; });
}

std::vector<Fleet::Listed> Fleet::list(SystemTime now, std::string_view account,
                                       std::optional<InstanceState> state) const {
  return page(now, account, state, std::nullopt, std::numeric_limits<std::size_t>::max());
}

std::vector<Fleet::Listed> Fleet::page(SystemTime now, std::string_view account,
                                       std::optional<InstanceState> state,
                                       const std::optional<InstanceKey>& after,
                                       std::size_t limit) const {
  std::lock_guard guard(lock_);
  std::vector<Listed> listed;
  // Instances are kept by account, then ID: a page starts past `after`, but never before the
  // account asked for, and ends with that account.
  const InstanceKey first{std::string(account), std::string()};
  // For account "b", an `after` of ("a", "i-9") sorts before ("b", "") and the page starts at the
  // account's first instance; ("b", "i-3") starts just past that one, even if it has since been
  // removed. An empty account makes `first` the smallest key.
  auto it =
      after && first <= *after ? instances_.upper_bound(*after) : instances_.lower_bound(first);
  for (; it != instances_.end() && listed.size() < limit; ++it) {
    if (!account.empty() && it->first.first != account) break;
    const InstanceState current = stateAt(it->second, now);
    // Skipped instances do not count towards `limit`, so a page may walk far more entries than it
    // returns.
    if (state && current != *state) continue;
    listed.push_back({it->first, it->second, current});
  }
  return listed;
}

std::vector<FleetEvent> Fleet::events(std::size_t limit, std::string_view account,
                                      std::uint64_t before) const {
  std::lock_guard guard(lock_);
  std::vector<FleetEvent> newest;
  // Events are kept oldest first, numbered upwards.
  auto end = events_.end();
  if (before != 0) {
    // `before` need not be an existing ID: with events 5, 6 and 9, a value of 8 ends the range at
    // 9, and 6 comes out first.
    end = std::lower_bound(events_.begin(), events_.end(), before,
                           [](const FleetEvent& event, std::uint64_t id) { return event.id < id; });
  }
  for (auto it = std::make_reverse_iterator(end); it != events_.rend() && newest.size() < limit;
       ++it) {
    if (account.empty() || it->accountID == account) newest.push_back(*it);
  }
  return newest;
}

// An instance past forgetAfter that no sweep has dropped yet is counted as gone from the map;
// those already dropped come from gone_.
StateCounts Fleet::counts(SystemTime now) const {
  std::lock_guard guard(lock_);
  StateCounts counts;
  for (const auto& entry : instances_) {
    switch (stateAt(entry.second, now)) {
      case InstanceState::kReporting:
        ++counts.reporting;
        break;
      case InstanceState::kStale:
        ++counts.stale;
        break;
      case InstanceState::kGone:
        ++counts.gone;
        break;
    }
  }
  counts.gone += gone_.size();
  return counts;
}

std::size_t Fleet::size() const {
  std::lock_guard guard(lock_);
  return instances_.size();
}

// Empties the collections under the lock, so a change lands in exactly one batch. Afterwards the
// caller alone holds the events and removals collected.
FleetChanges Fleet::takeChanges(SystemTime now) {
  std::lock_guard guard(lock_);
  FleetChanges changes;
  for (const InstanceKey& key : dirty_) {
    const auto found = instances_.find(key);
    if (found != instances_.end()) changes.upserts.emplace_back(key, found->second);
  }
  changes.removals.assign(removed_.begin(), removed_.end());
  changes.events.assign(std::make_move_iterator(newEvents_.begin()),
                        std::make_move_iterator(newEvents_.end()));
  changes.receivedAt = std::move(receivedAt_);
  changes.eventsBefore = now - settings_.history;
  dirty_.clear();
  removed_.clear();
  newEvents_.clear();
  // A moved-from vector has no specified content, so it is cleared explicitly before reuse.
  receivedAt_.clear();
  return changes;
}

}  // namespace nimbrel::receiver
