#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "metadata/instance_metadata.h"
#include "platform/timestamp.h"

namespace nimbrel::receiver {

enum class InstanceState : std::uint8_t { kReporting, kStale, kGone };
std::string_view stateName(InstanceState state);
std::optional<InstanceState> stateNamed(std::string_view name);

// An instance is known by its account and its ID: two accounts may well use the same ID.
using InstanceKey = std::pair<std::string, std::string>;  // account ID, instance ID

struct InstanceRecord {
  InstanceMetadata report;  // the latest
  std::string peer;         // the address the latest report came from
  SystemTime firstSeen;
  SystemTime lastSeen;
  std::uint64_t reports = 0;
  bool markedStale = false;  // a "stale" event was recorded and no report came since
};

// A change in the fleet. `kind` is one of "appeared", "type_changed", "region_changed",
// "ipv4_changed", "stale", "came_back", "gone"; `before` and `after` hold the old and new value
// of a change.
struct FleetEvent {
  std::uint64_t id = 0;
  SystemTime time;
  std::string accountID;
  std::string instanceID;
  std::string kind;
  std::string before;
  std::string after;
};

struct FleetSettings {
  std::chrono::seconds staleAfter{90};
  std::chrono::seconds forgetAfter{std::chrono::hours(24 * 7)};
  std::chrono::seconds history{std::chrono::hours(24 * 30)};
  // The events held at most, newest kept: a fleet that flaps cannot grow the history without end.
  std::size_t maxEvents = 100000;
  // Whether changes are collected for a store (takeChanges); without a store nothing collects them.
  bool trackChanges = false;
};

// What changed since the last takeChanges, for the store to write in one transaction.
struct FleetChanges {
  std::vector<std::pair<InstanceKey, InstanceRecord>> upserts;
  std::vector<InstanceKey> removals;
  std::vector<FleetEvent> events;
  SystemTime eventsBefore;  // events older than this are to be dropped
  // When each report in the batch arrived, for the receipt-to-commit delay.
  std::vector<std::chrono::steady_clock::time_point> receivedAt;
  bool empty() const { return upserts.empty() && removals.empty() && events.empty(); }
};

struct FleetSnapshot {
  std::vector<std::pair<InstanceKey, InstanceRecord>> instances;
  std::vector<FleetEvent> events;  // oldest first
};

struct StateCounts {
  std::size_t reporting = 0;
  std::size_t stale = 0;
  std::size_t gone = 0;  // instances dropped as gone within the history that did not come back
};

// The latest state of every instance and the history of changes. Time is always a parameter:
// the receiver passes its clock, tests a fixed time. A state is worked out from the last report
// and the time asked about, so that it is right whenever it is read; sweep() records the events
// of instances going stale and drops those gone. Safe to use from several threads.
class Fleet {
 public:
  explicit Fleet(FleetSettings settings);

  // Puts back what a store kept.
  void restore(FleetSnapshot snapshot);

  void record(const InstanceMetadata& report, const std::string& peer, SystemTime now,
              std::chrono::steady_clock::time_point receivedAt = {});
  void sweep(SystemTime now);

  InstanceState stateAt(const InstanceRecord& record, SystemTime now) const;

  struct Listed {
    InstanceKey key;
    InstanceRecord record;
    InstanceState state;
  };
  // Every instance of `account` (all when empty) in `state` (all when none), by account and ID.
  std::vector<Listed> list(SystemTime now, std::string_view account = {},
                           std::optional<InstanceState> state = std::nullopt) const;
  // At most `limit` of what list() gives, from the first instance after `after` (from the start
  // when none): a page, so that no answer holds the fleet lock, or the fleet, whole.
  std::vector<Listed> page(SystemTime now, std::string_view account,
                           std::optional<InstanceState> state,
                           const std::optional<InstanceKey>& after, std::size_t limit) const;
  // The newest events first, at most `limit`, of `account` when not empty, older than the event
  // numbered `before` when not 0.
  std::vector<FleetEvent> events(std::size_t limit, std::string_view account = {},
                                 std::uint64_t before = 0) const;
  StateCounts counts(SystemTime now) const;
  std::size_t size() const;

  FleetChanges takeChanges(SystemTime now);

 private:
  void addEvent(SystemTime time, const InstanceKey& key, std::string kind, std::string before = {},
                std::string after = {});
  void markDirty(const InstanceKey& key);

  FleetSettings settings_;
  mutable std::mutex lock_;
  std::map<InstanceKey, InstanceRecord> instances_;
  std::deque<FleetEvent> events_;
  std::map<InstanceKey, SystemTime> gone_;  // when each gone instance was dropped
  std::uint64_t nextEventID_ = 1;
  // Collected for the store when settings_.trackChanges.
  std::set<InstanceKey> dirty_;
  std::set<InstanceKey> removed_;
  std::deque<FleetEvent> newEvents_;
  std::vector<std::chrono::steady_clock::time_point> receivedAt_;
};

}  // namespace nimbrel::receiver
