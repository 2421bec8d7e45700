/*
 * Drives a fleet of instances through reports, sweeps and exchanges with a store at made-up
 * moments, and checks the instances, counts and events that result. A report enters through
 * record, sweep applies the age limits, and list, counts, summary and events show the outcome,
 * while takeChanges hands out what a store should write and restore or absorb bring stored data
 * in. The tests neither sleep nor read a clock themselves, so the order of calls and the moments
 * passed to them decide the results. One test, on escaping label values, uses no fleet.
 */
#include "receiver/fleet/fleet.h"

#include <gtest/gtest.h>

#include "receiver/web/metrics_text.h"

namespace nimbrel::receiver {
namespace {

using namespace std::chrono_literals;

const SystemTime kStart = SystemTime(std::chrono::seconds(1'800'000'000));

// A moment at which the two clocks agree: these tests do not step the wall clock.
Moment at(SystemTime wall) {
  // Both clocks get the same count since their epochs, so a step such as 90s between two moments
  // is 90s on either one.
  return {wall,
          SteadyTime(std::chrono::duration_cast<SteadyTime::duration>(wall.time_since_epoch()))};
}

InstanceMetadata report(std::string account, std::string id, std::string type = "t3.micro",
                        std::string region = "eu-west-1", std::string ipv4 = "192.0.2.1") {
  // The fields are filled by position and are nearly all plain strings, so a swapped pair would
  // still compile. The order differs from the parameters: the account comes fourth, and the
  // address goes before the region.
  return {std::move(id),   std::move(type),   "u1",     std::move(account),
          std::move(ipv4), std::move(region), "launch", "now"};
}

// Lists events oldest first: events() returns the newest first, and inserting each at the front
// turns that round. A change reads like "i-1 type_changed t3.micro>t3.large"; an event with
// neither a before nor an after value ends at its kind.
std::vector<std::string> kinds(const Fleet& fleet) {
  std::vector<std::string> listed;
  for (const FleetEvent& event : fleet.events(100)) {
    listed.insert(listed.begin(), event.instanceID + " " + std::string(eventKindName(event.kind)) +
                                      (event.before.empty() && event.after.empty()
                                           ? ""
                                           : " " + event.before + ">" + event.after));
  }
  return listed;
}

class FleetTest : public ::testing::Test {
 protected:
  // Must stay declared before fleet, which is constructed from it. A test that needs other
  // settings changes these and builds a Fleet of its own.
  FleetSettings settings{.staleAfter = 90s,
                         .forgetAfter = 1h,
                         .history = 24h,
                         .maxEvents = 1000,
                         .trackChanges = true};
  Fleet fleet{settings};
};

TEST_F(FleetTest, KeysInstancesByAccountAndIDAndKeepsTheLatestReport) {
  fleet.record(report("a1", "i-1"), "127.0.0.1:1000", at(kStart));
  fleet.record(report("a2", "i-1"), "127.0.0.1:1001", at(kStart + 1s));
  fleet.record(report("a1", "i-1", "t3.large"), "127.0.0.1:1002", at(kStart + 30s));
  const auto listed = fleet.list(at(kStart + 30s));
  ASSERT_EQ(listed.size(), 2U);
  EXPECT_EQ(listed[0].key, (InstanceKey{"a1", "i-1"}));
  EXPECT_EQ(listed[0].record.report.InstanceType, "t3.large");
  EXPECT_EQ(listed[0].record.peer, "127.0.0.1:1002");
  EXPECT_EQ(listed[0].record.firstSeen, kStart);
  EXPECT_EQ(listed[0].record.lastSeen, kStart + 30s);
  EXPECT_EQ(listed[0].record.reports, 2U);
  EXPECT_EQ(listed[1].key, (InstanceKey{"a2", "i-1"}));
  EXPECT_EQ(fleet.list(at(kStart + 30s), "a2").size(), 1U);
}

TEST_F(FleetTest, GoesStaleComesBackAndIsForgotten) {
  fleet.record(report("a1", "i-1"), "p", at(kStart));
  fleet.record(report("a1", "i-2"), "p", at(kStart));
  // The stale limit is inclusive: an age of 89s still counts as reporting, 90s is stale. The
  // report for i-2 at 89s leaves only i-1 to cross it in the next sweep.
  fleet.sweep(at(kStart + 89s));
  EXPECT_EQ(fleet.counts(at(kStart + 89s)).reporting, 2U);
  fleet.record(report("a1", "i-2"), "p", at(kStart + 89s));
  fleet.sweep(at(kStart + 90s));
  StateCounts counts = fleet.counts(at(kStart + 90s));
  EXPECT_EQ(counts.reporting, 1U);
  EXPECT_EQ(counts.stale, 1U);
  EXPECT_EQ(fleet.list(at(kStart + 90s), "", InstanceState::kStale)[0].key.second, "i-1");
  fleet.sweep(at(kStart + 100s));  // a second sweep records nothing new
  fleet.record(report("a1", "i-1", "t3.micro", "eu-west-1", "192.0.2.9"), "p", at(kStart + 120s));
  // At 3689s i-2, last heard at 89s, is exactly 1h old and goes. No sweep ran while it was merely
  // stale, so it has no stale event. i-1, last heard at 120s, is 3569s old and only turns stale;
  // the sweep at 3720s forgets it.
  fleet.sweep(at(kStart + 3600s + 89s));
  fleet.sweep(at(kStart + 3600s + 120s));
  counts = fleet.counts(at(kStart + 3600s + 120s));
  EXPECT_EQ(fleet.size(), 0U);
  EXPECT_EQ(counts.gone, 2U);
  EXPECT_EQ(kinds(fleet),
            (std::vector<std::string>{"i-1 appeared", "i-2 appeared", "i-1 stale", "i-1 came_back",
                                      "i-1 ipv4_changed 192.0.2.1>192.0.2.9", "i-1 stale",
                                      "i-2 gone", "i-1 gone"}));
  // Back after being forgotten: a new instance to the fleet, no longer counted as gone.
  fleet.record(report("a1", "i-2", "t3.large", "us-east-1"), "p", at(kStart + 2h));
  EXPECT_EQ(fleet.counts(at(kStart + 2h)).gone, 1U);
  EXPECT_EQ(fleet.events(1)[0].kind, EventKind::kAppeared);
}

TEST_F(FleetTest, RecordsChangesOfTypeRegionAndAddress) {
  fleet.record(report("a1", "i-1"), "p", at(kStart));
  // One report that differs in three fields yields three events, in the order type, region,
  // address.
  fleet.record(report("a1", "i-1", "t3.large", "eu-central-1", "192.0.2.2"), "p", at(kStart + 30s));
  EXPECT_EQ(kinds(fleet),
            (std::vector<std::string>{"i-1 appeared", "i-1 type_changed t3.micro>t3.large",
                                      "i-1 region_changed eu-west-1>eu-central-1",
                                      "i-1 ipv4_changed 192.0.2.1>192.0.2.2"}));
}

TEST_F(FleetTest, KeepsEventsForTheHistoryAndNoMoreThanItsLimit) {
  settings.maxEvents = 3;
  Fleet small(settings);
  // Five appearances against a limit of three leave i-2, i-3 and i-4.
  for (int i = 0; i < 5; ++i) small.record(report("a1", "i-" + std::to_string(i)), "p", at(kStart));
  EXPECT_EQ(small.events(100).size(), 3U);
  EXPECT_EQ(small.events(100)[0].instanceID, "i-4");
  fleet.record(report("a1", "i-1"), "p", at(kStart));
  // Keeps i-1 fresh, so that the sweep adds no "gone" event to the history it should empty. No
  // sweep saw the silence before it, so this report adds no event either, and the first one is
  // dropped at an age of 24h and 1s.
  fleet.record(report("a1", "i-1"), "p", at(kStart + 24h));
  fleet.sweep(at(kStart + 24h + 1s));
  EXPECT_TRUE(fleet.events(100).empty());
}

TEST_F(FleetTest, HandsTheStoreWhatChangedOnce) {
  fleet.record(report("a1", "i-1"), "p", at(kStart));
  fleet.record(report("a1", "i-2"), "p", at(kStart));
  FleetChanges first = fleet.takeChanges();
  EXPECT_EQ(first.upserts.size(), 2U);
  EXPECT_EQ(first.events.size(), 2U);
  EXPECT_EQ(first.receivedAt.size(), 2U);
  EXPECT_EQ(first.firstEventKept, 1U);
  EXPECT_TRUE(fleet.takeChanges().empty());
  fleet.record(report("a1", "i-1"), "p", at(kStart + 10s));
  // Both instances are past 1h and removed. The pending upsert of i-1 from the report at 10s must
  // vanish with it, or the store would be told to write and remove the same instance.
  fleet.sweep(at(kStart + 2h));
  const FleetChanges second = fleet.takeChanges();
  EXPECT_TRUE(second.upserts.empty());
  EXPECT_EQ(second.removals.size(), 2U);
  EXPECT_EQ(second.events.size(), 2U);

  // A store that was written to restores the same fleet.
  Fleet restored(settings);
  // Built from the first changes alone, before the removals, so two instances and events 1 and 2
  // come back. The next event must then get number 3, not reuse a stored one.
  FleetSnapshot snapshot;
  snapshot.instances.assign(first.upserts.begin(), first.upserts.end());
  snapshot.events.assign(first.events.begin(), first.events.end());
  restored.restore(snapshot, at(kStart));
  EXPECT_EQ(restored.size(), 2U);
  restored.record(report("a1", "i-3"), "p", at(kStart));
  EXPECT_EQ(restored.events(1)[0].id, 3U);
}

TEST(ReceiverMetrics, EscapesLabelValuesAsTheTextFormatAsks) {
  EXPECT_EQ(escapeLabelValue("plain-1"), "plain-1");
  EXPECT_EQ(escapeLabelValue("a\\b\"c\nd"), "a\\\\b\\\"c\\nd");
}

// A fleet that shares its store takes in what the store says was written: only what is newer than
// what it holds, each event once and in the order of its number.
TEST_F(FleetTest, ASharedFleetTakesInWhatIsNewerAndEachEventOnce) {
  settings.sharedStore = true;
  Fleet shared(settings);
  shared.record(report("a1", "i-1", "t-here"), "p", at(kStart + 10s));
  EXPECT_TRUE(kinds(shared).empty());  // proposed to the store, not in the history yet
  ASSERT_EQ(shared.takeChanges().events.size(), 1U);
  // The count of 5 cannot be mistaken for the single report this fleet recorded itself.
  const auto row = [](const std::string& id, const std::string& type, SystemTime seen) {
    InstanceRecord record;
    record.report = report("a1", id, type);
    record.firstSeen = kStart;
    record.lastSeen = seen;
    record.reports = 5;
    return std::pair<InstanceKey, InstanceRecord>{{"a1", id}, record};
  };
  // The kind must be a name that eventKindNamed knows, since its result is dereferenced directly.
  const auto event = [](std::uint64_t id, const std::string& instance, const std::string& kind,
                        SystemTime time = kStart) {
    return FleetEvent{id, time, "a1", instance, *eventKindNamed(kind), {}, {}, {}};
  };
  // The stored i-1 was seen at 5s, before the local report at 10s, so its type must not replace
  // "t-here". The events arrive as 3, 1 and later 3, 2, yet must be listed as 1, 2, 3.
  shared.absorb({{row("i-1", "t-older", kStart + 5s), row("i-2", "t", kStart)},
                 {event(3, "i-2", "appeared"), event(1, "i-1", "appeared")}},
                at(kStart + 11s));
  shared.absorb({{}, {event(3, "i-2", "appeared"), event(2, "i-3", "appeared")}}, at(kStart + 12s));
  EXPECT_EQ(kinds(shared),
            (std::vector<std::string>{"i-1 appeared", "i-3 appeared", "i-2 appeared"}));
  auto listed = shared.list(at(kStart + 12s));
  // An event alone creates no instance: i-3 appeared in the history but came without a row.
  ASSERT_EQ(listed.size(), 2U);
  EXPECT_EQ(listed[0].record.report.InstanceType, "t-here");
  EXPECT_EQ(listed[0].record.reports, 5U);  // as stored: this one's report is counted there
  EXPECT_EQ(listed[1].record.report.InstanceType, "t");

  // A newer report through another receiver, and a "gone" of an instance silent here.
  shared.absorb({{row("i-1", "t-there", kStart + 20s)}, {event(4, "i-2", "gone", kStart + 1h)}},
                at(kStart + 21s));
  listed = shared.list(at(kStart + 21s));
  ASSERT_EQ(listed.size(), 1U);
  EXPECT_EQ(listed[0].record.report.InstanceType, "t-there");
  EXPECT_EQ(listed[0].state, InstanceState::kReporting);
  EXPECT_EQ(shared.counts(at(kStart + 21s)).gone, 1U);
  EXPECT_TRUE(shared.takeChanges().empty());  // nothing taken in is written back
}

// The summary's counts are kept between requests, and follow every change that moves them: an
// instance that comes, moves, goes stale or is forgotten, at the very moment it happens; a state
// that changes with time alone within kSummaryMaxAge.
TEST(FleetSummary, KeptCountsFollowEveryChange) {
  FleetSettings settings;
  settings.staleAfter = 90s;
  settings.forgetAfter = 1h;
  Fleet fleet(settings);
  // Without a region it reads the tally of the whole fleet; a named region must be present, as
  // at() throws otherwise.
  const auto counts = [&fleet](SystemTime when, const std::string& region = "") {
    const FleetSummary summary = fleet.summary(at(when), {});
    const StateTally& tally = region.empty() ? summary.all : summary.byRegion.at(region);
    return std::vector<std::size_t>{tally.reporting, tally.stale, tally.gone};
  };
  using Counts = std::vector<std::size_t>;
  fleet.record(report("a", "i-1"), "p", at(kStart));
  EXPECT_EQ(counts(kStart), (Counts{1, 0, 0}));
  fleet.record(report("a", "i-2"), "p", at(kStart));
  // Asked at the same moment as the count before, so a kept summary cannot have aged out: only the
  // new report can have moved it.
  EXPECT_EQ(counts(kStart), (Counts{2, 0, 0}));
  fleet.record(report("a", "i-2", "t3.micro", "us-east-1"), "p", at(kStart));
  EXPECT_EQ(counts(kStart, "us-east-1"), (Counts{1, 0, 0}));
  // i-1 silent: stale by time, counted so within kSummaryMaxAge, and at once once swept.
  fleet.record(report("a", "i-2", "t3.micro", "us-east-1"), "p", at(kStart + 89s));
  EXPECT_EQ(counts(kStart + 89s), (Counts{2, 0, 0}));
  // i-2 reported at 89s and is still fresh here, so only i-1 has turned stale.
  EXPECT_EQ(counts(kStart + 90s + Fleet::kSummaryMaxAge), (Counts{1, 1, 0}));
  fleet.sweep(at(kStart + 92s));
  EXPECT_EQ(counts(kStart + 92s), (Counts{1, 1, 0}));
  fleet.record(report("a", "i-1"), "p", at(kStart + 92s));
  EXPECT_EQ(counts(kStart + 92s), (Counts{2, 0, 0}));
  fleet.sweep(at(kStart + 2h));
  EXPECT_EQ(counts(kStart + 2h), (Counts{0, 0, 2}));
}

}  // namespace
}  // namespace nimbrel::receiver
