#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/timestamp.h"
#include "receiver/fleet/event_kind.h"
#include "receiver/fleet/fleet_query.h"
#include "receiver/fleet/moment.h"
#include "receiver/fleet/rejection.h"
#include "report/instance_metadata.h"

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
  SystemTime lastSeen;  // by the wall clock, as shown and stored
  std::uint64_t reports = 0;
  bool markedStale = false;  // went stale (an event was recorded or held back), no report since
  // Not stored: when this receiver marked it stale (its "stale" event), none when it did not.
  SystemTime staleSince{};
  // Reports since the changes were last taken: what a store shared with other receivers adds to
  // the count it holds (theirs included).
  std::uint64_t unstoredReports = 0;
  // Not stored: the latest report on the steady clock, which decides the state, and what is left
  // of the instance's allowance of change events (see kChangeEventBurst).
  SteadyTime lastSeenSteady;
  double eventAllowance = 0;
  SteadyTime allowanceAt;
  bool changesHeldBack = false;  // its allowance ran out: logged once, until it is full again
};

// A change in the fleet: `before` and `after` hold the old and new value of a change of a field.
struct FleetEvent {
  std::uint64_t id = 0;
  SystemTime time;
  std::string accountID;
  std::string instanceID;
  EventKind kind = EventKind::kAppeared;
  std::string before;
  std::string after;
  // Not stored: the instance's latest report when the event was recorded, by which a store shared
  // with other receivers checks that the change still holds before it records it.
  SystemTime seen{};
};

// The bytes an event is counted for in the history: its text (its kind's name included) and its
// fixed part.
std::size_t eventBytes(const FleetEvent& event);

// Each instance may record this many change events (type, region or address changed, stale, came
// back) at once, and one more every kChangeEventPeriod: ten an hour. A real instance changes a few
// times a day at most; one that flaps (two agents sharing an ID, an address that comes and goes)
// keeps its latest values in its state, and its history shows the first changes, so that it cannot
// push the rest of the fleet out of the history: at ten an hour it fills 7,200 of the 100,000
// events in 30 days. "appeared" and "gone" are always recorded: each happens once in an instance's
// life.
inline constexpr double kChangeEventBurst = 10;
inline constexpr std::chrono::minutes kChangeEventPeriod{6};

struct FleetSettings {
  std::chrono::seconds staleAfter{90};
  std::chrono::seconds forgetAfter{std::chrono::hours(24 * 7)};
  std::chrono::seconds history{std::chrono::hours(24 * 30)};
  // The events held at most, newest kept, by number and by bytes (eventBytes): 100,000 events of
  // fields at their bounds take 57 MB, so the bytes bind only for events of long values.
  std::size_t maxEvents = 100000;
  std::size_t maxEventBytes = std::size_t{32} << 20;
  // The instances held at most, and of one account; a report that would add one more is refused.
  // Ten times the 10,000 agents one receiver was measured with; an account may take a quarter, so
  // that one tenant (or a wrong -aid copied everywhere) cannot leave no room for the others.
  std::size_t maxInstances = 100000;
  std::size_t maxInstancesPerAccount = 25000;
  // Whether changes are collected for a store (takeChanges); without a store nothing collects them.
  bool trackChanges = false;
  // Whether the store is shared with other receivers: the events recorded here are only proposed
  // to it (numbered 0), the store records each change once for the whole fleet and numbers it,
  // and the history holds what the store gives back (absorb), whichever receiver recorded it.
  bool sharedStore = false;
};

// What changed since the last takeChanges, for the store to write in one transaction.
struct FleetChanges {
  std::map<InstanceKey, InstanceRecord> upserts;
  std::set<InstanceKey> removals;
  std::deque<FleetEvent> events;
  // The oldest event the history still holds (or the next one's ID when it holds none): the store
  // drops every event before it, so that it keeps what the fleet keeps and no more.
  std::uint64_t firstEventKept = 1;
  // When each report in the batch arrived, for the receipt-to-commit delay.
  std::vector<std::chrono::steady_clock::time_point> receivedAt;
  bool empty() const { return upserts.empty() && removals.empty() && events.empty(); }
};

// What a store holds: all of it at the start (load), or what was written since it was last read
// (a shared store's changes()).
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
// the receiver passes its clocks, tests fixed times. A state is worked out from the last report
// and the time asked about, on the steady clock, so that it is right whenever it is read; sweep()
// records the events of instances going stale and drops those gone. Safe to use from several
// threads.
class Fleet {
 public:
  explicit Fleet(FleetSettings settings);

  // Puts back what a store kept, at `now`. The steady clock does not outlive the process, so an
  // instance's silence is taken from the wall clock (none when its last report looks to be in the
  // future), and one that was stale stays stale; but no instance is forgotten sooner than
  // -stale-after after the start, so that a clock that was wrong at the start, or a long stop,
  // gives every agent time to report before anything is dropped. Events age from their times the
  // same way. Beyond the limits, the newest events and the most recently seen instances are kept.
  void restore(FleetSnapshot snapshot, Moment now);

  // Takes in what a shared store says was written since it was last read, by any receiver: an
  // instance's newer report replaces the one held (an older one changes nothing, so a report of
  // its own not yet committed stays), a stale mark recorded elsewhere is taken, events are added
  // to the history in the order of their numbers (each once), and a "gone" drops the instance
  // unless it reported here since it went silent. Records no event and collects nothing for the
  // store.
  void absorb(FleetSnapshot update, Moment now);

  // Takes a report; nothing, or why it is refused: a new instance beyond -max-instances or its
  // account's limit (nothing already held is evicted to make room).
  std::optional<Rejection> record(const InstanceMetadata& report, const std::string& peer,
                                  Moment now,
                                  std::chrono::steady_clock::time_point receivedAt = {});
  void sweep(Moment now);

  InstanceState stateAt(const InstanceRecord& record, Moment now) const;

  struct Listed {
    InstanceKey key;
    InstanceRecord record;
    InstanceState state;
  };
  // Every instance of `account` (all when empty) in `state` (all when none), by account and ID.
  std::vector<Listed> list(Moment now, std::string_view account = {},
                           std::optional<InstanceState> state = std::nullopt) const;
  // At most `limit` of what list() gives, from the first instance after `after` (from the start
  // when none): a page, so that no answer holds the fleet lock, or the fleet, whole.
  std::vector<Listed> page(Moment now, std::string_view account, std::optional<InstanceState> state,
                           const std::optional<InstanceKey>& after, std::size_t limit) const;
  // The newest events first, at most `limit`, of `account` when not empty, older than the event
  // numbered `before` when not 0.
  std::vector<FleetEvent> events(std::size_t limit, std::string_view account = {},
                                 std::uint64_t before = 0) const;
  StateCounts counts(Moment now) const;

  // A page of the instances `filter` takes in `order`: at most `limit` from the `offset`th, and
  // how many match in all. The fleet lock is held for one pass that copies the keys and the value
  // sorted by; they are sorted outside it, and the page's records are then looked up.
  struct SortedPage {
    std::vector<Listed> instances;
    std::size_t matching = 0;
  };
  SortedPage sortedPage(Moment now, const InstanceFilter& filter, InstanceOrder order,
                        bool descending, std::size_t offset, std::size_t limit) const;
  // At most `limit` instances `filter` takes, by account and ID, from the first after `after`
  // (from the start when none): walks the fleet without copying more than the page.
  std::vector<Listed> page(Moment now, const InstanceFilter& filter,
                           const std::optional<InstanceKey>& after, std::size_t limit) const;
  // The instances of `scope` counted by state, for each account, region and type (the gone ones
  // the fleet dropped within the history count for their account). The counts by account are
  // made in one pass under the lock and kept until the fleet changes or kSummaryMaxAge passes
  // (a state that changes with time alone is then at most that late): a page refreshing every
  // few seconds, or many, costs no pass each. A scope's summary is put together outside the lock.
  FleetSummary summary(Moment now, const AccountScope& scope) const;
  static constexpr std::chrono::seconds kSummaryMaxAge{1};
  // How many instances `filter` takes: one pass, or none when it takes its whole scope.
  std::size_t count(Moment now, const InstanceFilter& filter) const;
  // The newest events first, as events() gives them, of the accounts in `scope` only, of
  // `account` and `instance` when not empty.
  std::vector<FleetEvent> events(std::size_t limit, const AccountScope& scope,
                                 std::string_view account, std::string_view instance,
                                 std::uint64_t before) const;
  std::size_t size() const;
  const FleetSettings& settings() const { return settings_; }
  // Change events not recorded because their instance changed too often.
  std::uint64_t heldBackEvents() const;

  FleetChanges takeChanges();

 private:
  struct HeldEvent {
    FleetEvent event;
    SteadyTime at;
  };
  // Holds lock_ for a call, and logs what the call had to say once it is released.
  class LockedCall;
  std::optional<Rejection> admit(const InstanceKey& key) const;
  void addEvent(Moment now, SystemTime seen, const InstanceKey& key, EventKind kind,
                std::string before = {}, std::string after = {});
  // The same for an instance held, within its allowance when `kind` spends it.
  void addChangeEvent(InstanceRecord& record, Moment now, SystemTime seen, const InstanceKey& key,
                      EventKind kind, std::string before = {}, std::string after = {});
  void pushEvent(HeldEvent held);
  void dropOldestEvent();
  void forget(std::map<InstanceKey, InstanceRecord>::iterator instance);
  void markDirty(const InstanceKey& key);
  // The summary's counts, by account, of the fleet as it is now.
  struct AccountTallies {
    StateTally held;
    std::size_t goneDropped = 0;
    std::map<std::string, StateTally> byRegion;
    std::map<std::string, StateTally> byType;
  };
  struct SummaryCache {
    SteadyTime at;
    std::uint64_t generation = 0;
    std::map<std::string, AccountTallies, std::less<>> accounts;
  };
  std::shared_ptr<const SummaryCache> summaryCacheAt(Moment now) const;

  FleetSettings settings_;
  mutable std::mutex lock_;
  std::map<InstanceKey, InstanceRecord> instances_;
  std::map<std::string, std::size_t, std::less<>> accountSizes_;  // instances of each account
  std::deque<HeldEvent> events_;
  std::size_t eventBytes_ = 0;
  // The instances gone, each with its "gone" event: counted while the history holds that event.
  std::map<InstanceKey, std::uint64_t> gone_;
  std::uint64_t nextEventID_ = 1;
  std::uint64_t droppedBelow_ = 0;  // the events numbered below this one have left the history
  std::uint64_t heldBack_ = 0;
  std::vector<std::string> linesToLog_;  // nothing is logged under lock_
  // Collected for the store when settings_.trackChanges.
  std::set<InstanceKey> dirty_;
  std::set<InstanceKey> removed_;
  std::deque<FleetEvent> newEvents_;
  std::vector<std::chrono::steady_clock::time_point> receivedAt_;
  // Changed whenever an instance comes, goes, changes state, region or type: what the summary
  // cache is checked against.
  std::uint64_t generation_ = 0;
  mutable std::shared_ptr<const SummaryCache> summaryCache_;
};

}  // namespace nimbrel::receiver
