/*
 * Keeps in memory the instances that report and a bounded history of what happened to them, all
 * under one lock. record() takes in reports and sweep() turns silence into stale and then
 * forgotten instances; both write events. What changes is gathered until takeChanges() hands it
 * over for storing, while restore() loads stored data and absorb() merges what others sharing the
 * store wrote. Silence is measured on the steady clock, and wall times from the store are
 * converted to it. A generation number that moves with the counts lets summaries be reused.
 */
#include "receiver/fleet/fleet.h"

#include <algorithm>
#include <limits>

#include "base/log_text.h"
#include "receiver/fleet/log_line.h"

namespace nimbrel::receiver {
namespace {

// Receipt times kept for the delay histogram while the store cannot commit; beyond this the
// delay of further reports goes unmeasured rather than memory growing.
constexpr std::size_t kMaxPendingReceipts = 1 << 16;

// How long ago `then` was by the wall clock: none when it looks to be in the future.
SteadyTime::duration sinceByWallClock(Moment now, SystemTime then) {
  // A wall clock set back would otherwise give a negative silence, and so a steady time in the
  // future.
  return std::chrono::duration_cast<SteadyTime::duration>(
      std::max(now.wall - then, SystemTime::duration::zero()));
}

}  // namespace

// A log line could wait for its output: none is written while the fleet's lock is held, since
// every report and every page needs it.
class Fleet::LockedCall {
 public:
  explicit LockedCall(Fleet& fleet) : fleet_(fleet) { fleet_.lock_.lock(); }
  ~LockedCall() {
    std::vector<std::string> lines;
    // The lines are taken out while the lock still guards them. Code that can reach
    // addChangeEvent() must lock with this class, since a plain guard would leave its lines
    // waiting for the next call that uses it.
    lines.swap(fleet_.linesToLog_);
    fleet_.lock_.unlock();
    for (const std::string& line : lines) logLine("{}", line);
  }
  LockedCall(const LockedCall&) = delete;
  LockedCall& operator=(const LockedCall&) = delete;

 private:
  Fleet& fleet_;
};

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

std::optional<InstanceState> stateNamed(std::string_view name) {
  for (const InstanceState state :
       {InstanceState::kReporting, InstanceState::kStale, InstanceState::kGone}) {
    if (stateName(state) == name) return state;
  }
  return std::nullopt;
}

// The history's size is a running sum, added to when an event enters and subtracted from when it
// leaves, so an event must not change while it is held and must be measured before it is moved
// from.
std::size_t eventBytes(const FleetEvent& event) {
  return sizeof(FleetEvent) + event.accountID.size() + event.instanceID.size() +
         eventKindName(event.kind).size() + event.before.size() + event.after.size();
}

Fleet::Fleet(FleetSettings settings) : settings_(settings) {}

void Fleet::restore(FleetSnapshot snapshot, Moment now) {
  std::lock_guard guard(lock_);
  ++generation_;
  // The longest silence a restored instance starts with: at least -stale-after to go before it is
  // forgotten, whatever the wall clock said.
  const auto longest = std::chrono::duration_cast<SteadyTime::duration>(settings_.forgetAfter -
                                                                        settings_.staleAfter);
  // The most recently seen first, so that limits lowered since the store was written keep those.
  std::sort(snapshot.instances.begin(), snapshot.instances.end(),
            [](const auto& a, const auto& b) { return a.second.lastSeen > b.second.lastSeen; });
  for (auto& [key, record] : snapshot.instances) {
    if (admit(key)) continue;
    auto silence = sinceByWallClock(now, record.lastSeen);
    // With -stale-after at 90 s and -forget-after at 3600 s, a record marked stale and last seen
    // 10 s ago starts at 90 s of silence, and one last seen a day ago at 3510 s, which leaves it
    // 90 s to report.
    if (record.markedStale) silence = std::max<SteadyTime::duration>(silence, settings_.staleAfter);
    record.lastSeenSteady = now.steady - std::min(silence, longest);
    record.eventAllowance = kChangeEventBurst;
    record.allowanceAt = now.steady;
    ++accountSizes_[key.first];
    instances_[key] = std::move(record);
  }
  // The newest events that fit, put back oldest first.
  std::vector<FleetEvent>& stored = snapshot.events;
  // Counted from the back: with five stored and room for three, kept ends at 3 and the loop that
  // puts them back starts at index 2.
  std::size_t kept = 0;
  std::size_t bytes = 0;
  while (kept < stored.size() && kept < settings_.maxEvents) {
    bytes += eventBytes(stored[stored.size() - 1 - kept]);
    if (bytes > settings_.maxEventBytes) break;
    ++kept;
  }
  for (std::size_t i = stored.size() - kept; i < stored.size(); ++i) {
    FleetEvent& event = stored[i];
    nextEventID_ = std::max(nextEventID_, event.id + 1);
    const InstanceKey key{event.accountID, event.instanceID};
    if (event.kind == EventKind::kGone) gone_[key] = event.id;
    if (event.kind == EventKind::kAppeared) gone_.erase(key);
    const SteadyTime at = now.steady - sinceByWallClock(now, event.time);
    eventBytes_ += eventBytes(event);
    events_.push_back({std::move(event), at});
  }
}

void Fleet::absorb(FleetSnapshot update, Moment now) {
  std::lock_guard guard(lock_);
  ++generation_;
  std::sort(update.events.begin(), update.events.end(),
            [](const FleetEvent& a, const FleetEvent& b) { return a.id < b.id; });
  for (FleetEvent& event : update.events) {
    // Read again while the transactions around it were open, or already left behind.
    if (event.id < droppedBelow_) continue;
    // A row can arrive with an id lower than some already held, so each is inserted at its place
    // by id; the searches in events() and the dropping from the front rely on that order.
    const auto at = std::lower_bound(
        events_.begin(), events_.end(), event.id,
        [](const HeldEvent& held, std::uint64_t id) { return held.event.id < id; });
    if (at != events_.end() && at->event.id == event.id) continue;
    const InstanceKey key{event.accountID, event.instanceID};
    if (event.kind == EventKind::kGone) {
      gone_[key] = event.id;
      // Forgotten by another receiver after -forget-after of silence; one that reported here
      // since it went stale stays, and this receiver's commit puts it back.
      const auto held = instances_.find(key);
      // With 90 s for -stale-after, an instance last seen here at 100 s is forgotten when the
      // event's time is 190 s or later.
      if (held != instances_.end() && held->second.lastSeen + settings_.staleAfter <= event.time) {
        forget(held);
        removed_.erase(key);  // the store no longer holds it
      }
    }
    if (event.kind == EventKind::kAppeared) {
      const auto gone = gone_.find(key);
      if (gone != gone_.end() && gone->second < event.id) gone_.erase(gone);
    }
    eventBytes_ += eventBytes(event);
    const SteadyTime steady = now.steady - sinceByWallClock(now, event.time);
    events_.insert(at, {std::move(event), steady});
  }
  while (events_.size() > settings_.maxEvents || eventBytes_ > settings_.maxEventBytes) {
    dropOldestEvent();
  }
  for (auto& [key, row] : update.instances) {
    const auto held = instances_.find(key);
    const SteadyTime lastSeenSteady = now.steady - sinceByWallClock(now, row.lastSeen);
    if (held == instances_.end()) {
      if (admit(key)) continue;
      row.lastSeenSteady = lastSeenSteady;
      row.eventAllowance = kChangeEventBurst;
      row.allowanceAt = now.steady;
      ++accountSizes_[key.first];
      instances_.emplace(key, std::move(row));
      continue;
    }
    InstanceRecord& record = held->second;
    // The side that heard from the instance last has the current report. On a tie the report held
    // here stays, and only the store's stale mark is taken.
    if (row.lastSeen > record.lastSeen) {
      record.report = std::move(row.report);
      record.peer = std::move(row.peer);
      record.lastSeen = row.lastSeen;
      record.lastSeenSteady = lastSeenSteady;
      record.markedStale = row.markedStale;
    } else if (row.lastSeen == record.lastSeen) {
      record.markedStale = row.markedStale;
    }
    record.firstSeen = std::min(record.firstSeen, row.firstSeen);
    // The store's count lacks the reports received here and not yet handed over: 40 in the row and
    // 3 unstored make 43.
    record.reports = row.reports + record.unstoredReports;
  }
}

// Whether a new instance would be refused, and why; nothing means there is room. It is not for an
// instance already held, which a full fleet would refuse as well. The lock must be held.
std::optional<Rejection> Fleet::admit(const InstanceKey& key) const {
  if (instances_.size() >= settings_.maxInstances) return Rejection::kFleetFull;
  const auto account = accountSizes_.find(key.first);
  if (account != accountSizes_.end() && account->second >= settings_.maxInstancesPerAccount) {
    return Rejection::kAccountFull;
  }
  return std::nullopt;
}

void Fleet::markDirty(const InstanceKey& key) {
  if (!settings_.trackChanges) return;
  // A key must not be in both dirty_ and removed_: an instance forgotten and back before the next
  // takeChanges() is to be written, not deleted. forget() does the reverse.
  removed_.erase(key);
  dirty_.insert(key);
}

void Fleet::pushEvent(HeldEvent held) {
  // Queued before the trimming below, so that an event dropped at once can be taken off the queue
  // again.
  if (settings_.trackChanges) newEvents_.push_back(held.event);
  eventBytes_ += eventBytes(held.event);
  events_.push_back(std::move(held));
  while (events_.size() > settings_.maxEvents || eventBytes_ > settings_.maxEventBytes) {
    dropOldestEvent();
  }
}

void Fleet::dropOldestEvent() {
  const FleetEvent& oldest = events_.front().event;
  // What the store has not written yet is the newest part of the history: what leaves the history
  // leaves it too.
  if (!newEvents_.empty() && newEvents_.front().id == oldest.id) newEvents_.pop_front();
  if (oldest.kind == EventKind::kGone) {
    const auto gone = gone_.find({oldest.accountID, oldest.instanceID});
    if (gone != gone_.end() && gone->second == oldest.id) {
      gone_.erase(gone);
      ++generation_;
    }
  }
  droppedBelow_ = std::max(droppedBelow_, oldest.id + 1);
  eventBytes_ -= eventBytes(oldest);
  events_.pop_front();
}

void Fleet::addEvent(Moment now, SystemTime seen, const InstanceKey& key, EventKind kind,
                     std::string before, std::string after) {
  // With a shared store the id stays 0, and the event joins events_ only when it is read back from
  // there with an id.
  FleetEvent event{settings_.sharedStore ? 0 : nextEventID_++,
                   now.wall,
                   key.first,
                   key.second,
                   kind,
                   std::move(before),
                   std::move(after),
                   seen};
  // A shared store's history is what the store recorded: this is only proposed to it.
  if (settings_.sharedStore) {
    if (settings_.trackChanges) newEvents_.push_back(std::move(event));
    return;
  }
  pushEvent({std::move(event), now.steady});
}

// Each instance has an allowance that refills with time up to kChangeEventBurst, and a recorded
// change costs 1. With 0.4 left, one and a half periods earn 1.5; if the burst allows 1.9, the
// event is recorded and 0.9 stays. After only half a period it is 0.9: the event is held back, but
// the 0.9 is kept towards the next.
void Fleet::addChangeEvent(InstanceRecord& record, Moment now, SystemTime seen,
                           const InstanceKey& key, EventKind kind, std::string before,
                           std::string after) {
  if (!spendsAllowance(kind)) {
    addEvent(now, seen, key, kind, std::move(before), std::move(after));
    return;
  }
  const double earned = std::chrono::duration<double>(now.steady - record.allowanceAt) /
                        std::chrono::duration<double>(kChangeEventPeriod);
  // Callers read the clock before they get the lock, so now can be earlier than allowanceAt; that
  // must not cost allowance.
  record.eventAllowance =
      std::min(kChangeEventBurst, record.eventAllowance + std::max(0.0, earned));
  record.allowanceAt = now.steady;
  // Calm for as long as a full allowance takes to earn: a new episode is logged again.
  if (record.eventAllowance >= kChangeEventBurst) record.changesHeldBack = false;
  if (record.eventAllowance < 1) {
    ++heldBack_;
    if (!record.changesHeldBack) {
      linesToLog_.push_back(fmt::format(
          "instance {} of account {} changes too often: its changes are kept in its state but "
          "recorded as events at most {} an hour",
          escapeForLog(key.second), escapeForLog(key.first),
          std::chrono::hours(1) / kChangeEventPeriod));
    }
    record.changesHeldBack = true;
    return;
  }
  record.eventAllowance -= 1;
  addEvent(now, seen, key, kind, std::move(before), std::move(after));
}

std::optional<Rejection> Fleet::record(const InstanceMetadata& report, const std::string& peer,
                                       Moment now,
                                       std::chrono::steady_clock::time_point receivedAt) {
  const LockedCall guard(*this);
  InstanceKey key{report.AccountID, report.InstanceID};
  auto found = instances_.find(key);
  if (found == instances_.end()) {
    if (const auto refused = admit(key)) return refused;
    found = instances_.emplace(key, InstanceRecord{}).first;
    ++generation_;
    ++accountSizes_[key.first];
    InstanceRecord& record = found->second;
    record.firstSeen = now.wall;
    record.eventAllowance = kChangeEventBurst;
    record.allowanceAt = now.steady;
    gone_.erase(key);
    addChangeEvent(record, now, now.wall, key, EventKind::kAppeared);
  } else {
    InstanceRecord& record = found->second;
    // Refers into the record, so every comparison and event must come before the report is
    // replaced below.
    const InstanceMetadata& old = record.report;
    // A report of an instance that was not reporting, or that moved, changes the counts.
    if (stateAt(record, now) != InstanceState::kReporting || old.Region != report.Region ||
        old.InstanceType != report.InstanceType) {
      ++generation_;
    }
    // Depends on the mark, not on the silence: an instance past -stale-after that no sweep has
    // marked yet resumes without an event.
    if (record.markedStale) addChangeEvent(record, now, now.wall, key, EventKind::kCameBack);
    for (const EventKind kind :
         {EventKind::kTypeChanged, EventKind::kRegionChanged, EventKind::kIPv4Changed}) {
      const std::string InstanceMetadata::*field = changedField(kind);
      // One report can give several events: a new type and a new address give two, in the order
      // listed, each with its old and new value.
      if (old.*field != report.*field) {
        addChangeEvent(record, now, now.wall, key, kind, old.*field, report.*field);
      }
    }
  }
  InstanceRecord& record = found->second;
  record.report = report;
  record.peer = peer;
  record.lastSeen = now.wall;
  record.lastSeenSteady = now.steady;
  record.markedStale = false;
  record.staleSince = {};
  ++record.reports;
  ++record.unstoredReports;
  markDirty(key);
  if (settings_.trackChanges && receivedAt_.size() < kMaxPendingReceipts) {
    receivedAt_.push_back(receivedAt);
  }
  return std::nullopt;
}

// Worked out from the silence at each call, so a state moves on between sweeps too. With limits of
// 90 s and 3600 s, 89 s of silence is reporting, 90 s stale and 3600 s gone. The mark keeps an
// instance stale when its silence, as rebuilt from the store, comes out shorter than the limit.
InstanceState Fleet::stateAt(const InstanceRecord& record, Moment now) const {
  const auto silent = now.steady - record.lastSeenSteady;
  if (silent >= settings_.forgetAfter) return InstanceState::kGone;
  if (silent >= settings_.staleAfter || record.markedStale) return InstanceState::kStale;
  return InstanceState::kReporting;
}

// The iterator and the key and record behind it are gone afterwards, so a caller copies first what
// it still needs, as sweep() does. No event is written here.
void Fleet::forget(std::map<InstanceKey, InstanceRecord>::iterator instance) {
  ++generation_;
  const auto account = accountSizes_.find(instance->first.first);
  if (--account->second == 0) accountSizes_.erase(account);
  if (settings_.trackChanges) {
    dirty_.erase(instance->first);
    removed_.insert(instance->first);
  }
  instances_.erase(instance);
}

void Fleet::sweep(Moment now) {
  const LockedCall guard(*this);
  for (auto it = instances_.begin(); it != instances_.end();) {
    const InstanceState state = stateAt(it->second, now);
    // Tested before stale: an instance that passes both limits between two sweeps is forgotten
    // with no stale event before it.
    if (state == InstanceState::kGone) {
      const InstanceKey key = it->first;
      const SystemTime seen = it->second.lastSeen;
      forget(it++);
      // This is the id addEvent() is about to use, set beforehand: if the new event is dropped at
      // once for lack of room, dropOldestEvent() finds the entry by that id and removes it. With a
      // shared store, absorb() sets the entry instead.
      if (!settings_.sharedStore) gone_[key] = nextEventID_;
      addEvent(now, seen, key, EventKind::kGone);
      continue;
    }
    if (state == InstanceState::kStale && !it->second.markedStale) {
      it->second.markedStale = true;
      ++generation_;
      it->second.staleSince = now.wall;
      addChangeEvent(it->second, now, it->second.lastSeen, it->first, EventKind::kStale);
      markDirty(it->first);
    }
    ++it;
  }
  const SteadyTime horizon = now.steady - settings_.history;
  while (!events_.empty() && events_.front().at < horizon) dropOldestEvent();
}

std::vector<Fleet::Listed> Fleet::list(Moment now, std::string_view account,
                                       std::optional<InstanceState> state) const {
  return page(now, account, state, std::nullopt, std::numeric_limits<std::size_t>::max());
}

// The last key of one page is the `after` of the next. The limit counts instances listed, so those
// in another state are walked over without using it up.
std::vector<Fleet::Listed> Fleet::page(Moment now, std::string_view account,
                                       std::optional<InstanceState> state,
                                       const std::optional<InstanceKey>& after,
                                       std::size_t limit) const {
  std::lock_guard guard(lock_);
  std::vector<Listed> listed;
  // Instances are kept by account, then ID: a page starts past `after`, but never before the
  // account asked for, and ends with that account.
  const InstanceKey first{std::string(account), std::string()};
  auto it =
      after && first <= *after ? instances_.upper_bound(*after) : instances_.lower_bound(first);
  for (; it != instances_.end() && listed.size() < limit; ++it) {
    if (!account.empty() && it->first.first != account) break;
    const InstanceState current = stateAt(it->second, now);
    if (state && current != *state) continue;
    listed.push_back({it->first, it->second, current});
  }
  return listed;
}

std::vector<FleetEvent> Fleet::events(std::size_t limit, std::string_view account,
                                      std::uint64_t before) const {
  return events(limit, AccountScope{}, account, {}, before);
}

// Newest first. `before` itself is left out, and 0 starts from the newest: with ids 5 to 9, before
// 8 and limit 2 give 7 and 6. An empty account or instance does not filter.
std::vector<FleetEvent> Fleet::events(std::size_t limit, const AccountScope& scope,
                                      std::string_view account, std::string_view instance,
                                      std::uint64_t before) const {
  std::lock_guard guard(lock_);
  std::vector<FleetEvent> newest;
  // Events are kept oldest first, numbered upwards.
  auto end = events_.end();
  if (before != 0) {
    end = std::lower_bound(
        events_.begin(), events_.end(), before,
        [](const HeldEvent& held, std::uint64_t id) { return held.event.id < id; });
  }
  for (auto it = std::make_reverse_iterator(end); it != events_.rend() && newest.size() < limit;
       ++it) {
    const FleetEvent& event = it->event;
    if (!scope.allows(event.accountID)) continue;
    if (!account.empty() && event.accountID != account) continue;
    if (!instance.empty() && event.instanceID != instance) continue;
    newest.push_back(event);
  }
  return newest;
}

StateCounts Fleet::counts(Moment now) const {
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

// Works in three steps, so that sorting a large fleet does not hold up reports: it copies the sort
// keys under the lock, orders them without it, then locks again to copy the page's records. Those
// are as they stand at the second lock, while the order and the matching count come from the
// first.
Fleet::SortedPage Fleet::sortedPage(Moment now, const InstanceFilter& filter, InstanceOrder order,
                                    bool descending, std::size_t offset, std::size_t limit) const {
  SortedPage page;
  std::vector<SortedKey> keys;
  {
    std::lock_guard guard(lock_);
    keys.reserve(instances_.size());
    for (const auto& [key, record] : instances_) {
      const InstanceState state = stateAt(record, now);
      if (!matchesFilter(filter, key, record, state)) continue;
      keys.push_back(sortedKeyOf(order, key, record, state, settings_.staleAfter));
    }
  }
  page.matching = keys.size();
  if (offset >= keys.size()) return page;
  // Subtracting first keeps a huge limit from overflowing the sum: 95 matches, offset 90 and limit
  // 20 give an end of 95.
  const std::size_t end = offset + std::min(limit, keys.size() - offset);
  if (order != InstanceOrder::kAccount || descending) {
    // Only the page is put in order: what lies before it is only split off.
    const auto less = sortedKeyLess(order, descending);
    const auto first = keys.begin() + static_cast<std::ptrdiff_t>(offset);
    std::nth_element(keys.begin(), first, keys.end(), less);
    std::partial_sort(first, keys.begin() + static_cast<std::ptrdiff_t>(end), keys.end(), less);
  }
  std::lock_guard guard(lock_);
  page.instances.reserve(end - offset);
  for (std::size_t i = offset; i < end; ++i) {
    // Forgotten since the keys were copied: the page is one shorter.
    const auto found = instances_.find(keys[i].key);
    if (found == instances_.end()) continue;
    page.instances.push_back({found->first, found->second, stateAt(found->second, now)});
  }
  return page;
}

std::vector<Fleet::Listed> Fleet::page(Moment now, const InstanceFilter& filter,
                                       const std::optional<InstanceKey>& after,
                                       std::size_t limit) const {
  std::lock_guard guard(lock_);
  std::vector<Listed> listed;
  auto it = after ? instances_.upper_bound(*after) : instances_.begin();
  if (!filter.account.empty()) {
    const InstanceKey first{filter.account, std::string()};
    if (!after || *after < first) it = instances_.lower_bound(first);
  }
  while (it != instances_.end() && listed.size() < limit) {
    if (!filter.account.empty() && it->first.first != filter.account) break;
    // A viewer limited to accounts: the walk leaps over the others' instances, which may be most
    // of the fleet, to the next account of theirs.
    if (!filter.scope.allows(it->first.first)) {
      // With accounts b and m allowed, an instance of account c leads to the first one of m. The
      // leap is always forward, so the walk cannot loop, and past the last allowed account it
      // ends.
      const auto next = filter.scope.accounts.upper_bound(it->first.first);
      if (next == filter.scope.accounts.end()) break;
      it = instances_.lower_bound({*next, std::string()});
      continue;
    }
    const InstanceState state = stateAt(it->second, now);
    if (matchesFilter(filter, it->first, it->second, state)) {
      listed.push_back({it->first, it->second, state});
    }
    ++it;
  }
  return listed;
}

// A cached summary is reused until generation_ moves or it reaches kSummaryMaxAge, since silence
// alone also changes states without a new generation. Code that changes which instances are held,
// their region or type, or gone_ must raise generation_, or the old counts are shown until that
// age. The result is not altered once made, so callers can read it after the lock is released.
std::shared_ptr<const Fleet::SummaryCache> Fleet::summaryCacheAt(Moment now) const {
  std::lock_guard guard(lock_);
  const SummaryCache* held = summaryCache_.get();
  if (held != nullptr && held->generation == generation_ && now.steady >= held->at &&
      now.steady - held->at < kSummaryMaxAge) {
    return summaryCache_;
  }
  auto made = std::make_shared<SummaryCache>();
  made->at = now.steady;
  made->generation = generation_;
  // The instances come by account: an account's tallies are looked up once.
  AccountTallies* account = nullptr;
  std::string_view accountName;
  for (const auto& [key, record] : instances_) {
    if (account == nullptr || accountName != key.first) {
      accountName = key.first;
      account = &made->accounts[key.first];
    }
    const InstanceState state = stateAt(record, now);
    account->held.add(state);
    account->byRegion[record.report.Region].add(state);
    account->byType[record.report.InstanceType].add(state);
  }
  for (const auto& entry : gone_) ++made->accounts[entry.first.first].goneDropped;
  summaryCache_ = std::move(made);
  return summaryCache_;
}

// `held` leaves out forgotten instances and `all` includes them: with 1 gone instance awaiting a
// sweep and 4 already forgotten, `held` has 1 gone and `all` has 5. Regions and types count held
// ones only, since gone_ keeps just the key and an event id.
FleetSummary Fleet::summary(Moment now, const AccountScope& scope) const {
  const std::shared_ptr<const SummaryCache> cache = summaryCacheAt(now);
  FleetSummary summary;
  for (const auto& [name, account] : cache->accounts) {
    if (!scope.allows(name)) continue;
    summary.held.add(account.held);
    StateTally all = account.held;
    all.gone += account.goneDropped;
    summary.all.add(all);
    summary.byAccount[name].add(all);
    for (const auto& [region, tally] : account.byRegion) summary.byRegion[region].add(tally);
    for (const auto& [type, tally] : account.byType) summary.byType[type].add(tally);
  }
  return summary;
}

std::size_t Fleet::count(Moment now, const InstanceFilter& filter) const {
  // Asked before locking, since summary() takes the lock itself. The total does not depend on
  // states, and each arrival or departure raises generation_, so a cached number still matches the
  // map.
  if (takesWholeScope(filter)) return summary(now, filter.scope).held.total();
  std::lock_guard guard(lock_);
  std::size_t matching = 0;
  for (const auto& [key, record] : instances_) {
    if (matchesFilter(filter, key, record, stateAt(record, now))) ++matching;
  }
  return matching;
}

std::size_t Fleet::size() const {
  std::lock_guard guard(lock_);
  return instances_.size();
}

std::uint64_t Fleet::heldBackEvents() const {
  std::lock_guard guard(lock_);
  return heldBack_;
}

// Hands over everything gathered since the last call and keeps no note of it, so the caller must
// hold on to the result until it is stored.
FleetChanges Fleet::takeChanges() {
  std::lock_guard guard(lock_);
  FleetChanges changes;
  for (const InstanceKey& key : dirty_) {
    const auto found = instances_.find(key);
    if (found == instances_.end()) continue;
    // Copied before the reset below, so that the copy still carries the number of unstored
    // reports.
    changes.upserts.emplace(key, found->second);
    found->second.unstoredReports = 0;
  }
  changes.removals = std::move(removed_);
  changes.events = std::move(newEvents_);
  changes.receivedAt = std::move(receivedAt_);
  // The lowest id still in the history; what is below it has been dropped. With no event left,
  // nextEventID_ takes its place.
  changes.firstEventKept = events_.empty() ? nextEventID_ : events_.front().event.id;
  dirty_.clear();
  removed_.clear();
  newEvents_.clear();
  receivedAt_.clear();
  return changes;
}

}  // namespace nimbrel::receiver
