// What bounds the fleet: its limits on instances and events, and the steady clock its states are
// measured on, which a step of the wall clock does not move.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "receiver/fleet/fleet.h"
#include "support/log_capture.h"

namespace nimbrel::receiver {
namespace {

using namespace std::chrono_literals;

const SystemTime kWallStart = SystemTime(std::chrono::seconds(1'800'000'000));
const SteadyTime kSteadyStart = SteadyTime() + 1000h;

// `since` after the start on both clocks, the wall clock `step` away from the steady one.
Moment at(std::chrono::seconds since, std::chrono::seconds step = 0s) {
  return {kWallStart + since + step, kSteadyStart + since};
}

InstanceMetadata report(std::string account, std::string id, std::string ipv4 = "192.0.2.1") {
  return {std::move(id),   "t3.micro",  "u1", std::move(account),
          std::move(ipv4), "eu-west-1", "l",  "r"};
}

FleetSettings settings() {
  return {.staleAfter = 5s, .forgetAfter = 20s, .history = 1h, .trackChanges = true};
}

// The history as a store would hold it, to restore another fleet from.
FleetSnapshot snapshotOf(Fleet& fleet, Moment now) {
  FleetSnapshot snapshot;
  for (Fleet::Listed& listed : fleet.list(now)) {
    snapshot.instances.emplace_back(listed.key, listed.record);
  }
  for (FleetEvent& event : fleet.events(1000000))
    snapshot.events.insert(snapshot.events.begin(), event);
  return snapshot;
}

TEST(FleetBounds, RefusesANewInstanceBeyondTheLimitsAndEvictsNothing) {
  FleetSettings limited = settings();
  limited.maxInstances = 3;
  limited.maxInstancesPerAccount = 2;
  Fleet fleet(limited);
  EXPECT_EQ(fleet.record(report("a1", "i-1"), "p", at(0s)), std::nullopt);
  EXPECT_EQ(fleet.record(report("a1", "i-2"), "p", at(0s)), std::nullopt);
  EXPECT_EQ(fleet.record(report("a1", "i-3"), "p", at(1s)), Rejection::kAccountFull);
  EXPECT_EQ(fleet.record(report("a2", "i-1"), "p", at(1s)), std::nullopt);
  EXPECT_EQ(fleet.record(report("a3", "i-1"), "p", at(1s)), Rejection::kFleetFull);
  // Those held go on reporting; the refused left no trace.
  EXPECT_EQ(fleet.record(report("a1", "i-2", "192.0.2.2"), "p", at(2s)), std::nullopt);
  EXPECT_EQ(fleet.size(), 3U);
  EXPECT_EQ(fleet.events(100).size(), 4U);
  // An instance forgotten makes room in the fleet and in its account.
  fleet.record(report("a1", "i-2"), "p", at(15s));
  fleet.record(report("a2", "i-1"), "p", at(15s));
  fleet.sweep(at(20s));
  EXPECT_EQ(fleet.size(), 2U);
  EXPECT_EQ(fleet.record(report("a1", "i-3"), "p", at(21s)), std::nullopt);
  EXPECT_EQ(fleet.record(report("a3", "i-1"), "p", at(21s)), Rejection::kFleetFull);
}

TEST(FleetBounds, AFlappingInstanceCannotFillTheHistory) {
  Fleet fleet(settings());
  testing::LogCapture log;
  fleet.record(report("a1", "i-quiet"), "p", at(0s));
  fleet.record(report("a1", "i-flap"), "p", at(0s));
  for (int i = 1; i <= 1000; ++i) {
    fleet.record(report("a1", "i-flap", i % 2 ? "192.0.2.2" : "192.0.2.1"), "p", at(0s));
  }
  // Its first changes are recorded, the rest held back; its state has the latest.
  std::size_t changes = 0;
  for (const FleetEvent& event : fleet.events(100000))
    changes += event.kind == EventKind::kIPv4Changed;
  EXPECT_EQ(changes, static_cast<std::size_t>(kChangeEventBurst));
  const auto burst = static_cast<std::uint64_t>(kChangeEventBurst);
  EXPECT_EQ(fleet.heldBackEvents(), 1000 - burst);
  EXPECT_EQ(fleet.list(at(0s))[0].record.report.IPv4, "192.0.2.1");
  EXPECT_EQ(fleet.events(100000).front().instanceID, "i-flap");
  EXPECT_EQ(fleet.events(100000).back().instanceID, "i-quiet");
  ASSERT_EQ(log.messages().size(), 1U) << log.text();
  EXPECT_EQ(log.messages()[0],
            "instance i-flap of account a1 changes too often: its changes are kept in its state "
            "but recorded as events at most 10 an hour");
  // It earns one more in a period; other instances never had theirs touched.
  fleet.record(report("a1", "i-flap", "192.0.2.3"), "p", at(kChangeEventPeriod));
  fleet.record(report("a1", "i-flap", "192.0.2.4"), "p", at(kChangeEventPeriod));
  fleet.record(report("a1", "i-quiet", "192.0.2.3"), "p", at(kChangeEventPeriod));
  const auto newest = fleet.events(3);
  EXPECT_EQ(newest[0].instanceID, "i-quiet");
  EXPECT_EQ(newest[1].after, "192.0.2.3");
  EXPECT_EQ(newest[2].instanceID, "i-flap");
  EXPECT_EQ(newest[2].kind, EventKind::kIPv4Changed);
  EXPECT_EQ(fleet.heldBackEvents(), 1000 - burst + 1);
  EXPECT_EQ(log.messages().size(), 1U) << log.text();
}

TEST(FleetBounds, BoundsTheHistoryInBytesAsWellAsNumber) {
  FleetSettings limited = settings();
  limited.maxEvents = 12;
  limited.maxEventBytes =
      10 * eventBytes({0, {}, "a1", std::string(100, 'i'), EventKind::kAppeared, {}, {}});
  Fleet fleet(limited);
  for (int i = 0; i < 30; ++i) {
    fleet.record(report("a1", std::string(97, 'i') + fmt::format("{:03}", i)), "p", at(0s));
  }
  auto events = fleet.events(1000);
  ASSERT_EQ(events.size(), 10U);
  EXPECT_EQ(events.front().instanceID, std::string(97, 'i') + "029");
  for (int i = 0; i < 100; ++i) fleet.record(report("a1", fmt::format("i-{}", i)), "p", at(0s));
  events = fleet.events(1000);
  EXPECT_EQ(events.size(), 12U);
  EXPECT_EQ(events.back().instanceID, "i-88");
}

TEST(FleetBounds, CountsTheGoneWhileTheHistoryHoldsTheirEventAndSoAfterARestart) {
  FleetSettings limited = settings();
  limited.maxEvents = 6;
  Fleet fleet(limited);
  fleet.record(report("a1", "i-1"), "p", at(0s));
  fleet.record(report("a1", "i-2"), "p", at(0s));
  fleet.record(report("a1", "i-3"), "p", at(10s));
  fleet.sweep(at(20s));  // i-1 and i-2 gone; i-3 stale
  EXPECT_EQ(fleet.counts(at(20s)).gone, 2U);
  // New instances push the first "gone" out of the history, and with it the count.
  for (const char* id : {"i-4", "i-5", "i-6", "i-7"}) fleet.record(report("a1", id), "p", at(21s));
  StateCounts counts = fleet.counts(at(21s));
  EXPECT_EQ(counts.gone, 1U);
  Fleet restored(limited);
  restored.restore(snapshotOf(fleet, at(21s)), at(21s));
  const StateCounts again = restored.counts(at(21s));
  EXPECT_EQ(again.gone, counts.gone);
  EXPECT_EQ(again.stale, counts.stale);
  EXPECT_EQ(again.reporting, counts.reporting);
}

TEST(FleetBounds, AWallClockStepNeitherDropsNorRevives) {
  Fleet fleet(settings());
  // i-1 reports every second while the wall clock jumps 60 s ahead; i-2 falls silent as it is
  // set back by a minute.
  for (int second = 0; second <= 30; ++second) {
    const auto step = second >= 10 ? 60s : 0s;
    fleet.sweep(at(std::chrono::seconds(second), step));
    fleet.record(report("a1", "i-1"), "p", at(std::chrono::seconds(second), step));
    if (second < 10) fleet.record(report("a1", "i-2"), "p", at(std::chrono::seconds(second)));
  }
  const auto listed = fleet.list(at(30s, 60s));
  ASSERT_EQ(listed.size(), 1U);
  EXPECT_EQ(listed[0].key.second, "i-1");
  EXPECT_EQ(listed[0].state, InstanceState::kReporting);
  EXPECT_EQ(listed[0].record.reports, 31U);
  EXPECT_EQ(listed[0].record.firstSeen, kWallStart);
  EXPECT_EQ(listed[0].record.lastSeen, kWallStart + 90s);  // as the wall clock said
  // i-2 went stale and gone on time, by the steady clock.
  std::vector<std::string> kinds;
  for (const FleetEvent& event : fleet.events(100, "a1")) {
    if (event.instanceID == "i-2")
      kinds.insert(kinds.begin(), std::string(eventKindName(event.kind)));
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"appeared", "stale", "gone"}));

  // Set back, the wall clock makes no silent instance young again.
  fleet.record(report("a1", "i-3"), "p", at(30s));
  fleet.sweep(at(35s, -1h));
  EXPECT_EQ(fleet.list(at(35s, -1h), "", InstanceState::kStale).size(), 2U);
}

TEST(FleetBounds, ARestartTakesSilenceFromTheWallClockButForgetsNothingAtOnce) {
  FleetSnapshot snapshot;
  const auto stored = [&snapshot](const std::string& id, SystemTime lastSeen, bool stale) {
    InstanceRecord record;
    record.report = report("a1", id);
    record.lastSeen = lastSeen;
    record.markedStale = stale;
    snapshot.instances.emplace_back(InstanceKey{"a1", id}, record);
  };
  stored("i-recent", kWallStart - 2s, false);
  stored("i-stale", kWallStart - 2s, true);       // stale before the stop, the clock then set back
  stored("i-old", kWallStart - 30 * 24h, false);  // silent long, or a clock set far ahead
  stored("i-future", kWallStart + 1h, false);     // a clock that was ahead before the stop
  Fleet fleet(settings());
  fleet.restore(snapshot, at(0s));
  const auto stateOf = [&fleet](const std::string& id, Moment now) {
    for (const Fleet::Listed& listed : fleet.list(now)) {
      if (listed.key.second == id) return std::string(stateName(listed.state));
    }
    return std::string("dropped");
  };
  EXPECT_EQ(stateOf("i-recent", at(0s)), "reporting");
  EXPECT_EQ(stateOf("i-recent", at(3s)), "stale");
  EXPECT_EQ(stateOf("i-stale", at(0s)), "stale");
  EXPECT_EQ(stateOf("i-old", at(0s)), "stale");
  EXPECT_EQ(stateOf("i-future", at(0s)), "reporting");
  EXPECT_EQ(stateOf("i-future", at(5s)), "stale");
  // Nothing is forgotten within -stale-after of the start; then the long silent go first.
  fleet.sweep(at(4s));
  EXPECT_EQ(fleet.size(), 4U);
  fleet.sweep(at(5s));
  EXPECT_EQ(stateOf("i-old", at(5s)), "dropped");
  EXPECT_EQ(fleet.size(), 3U);
}

}  // namespace
}  // namespace nimbrel::receiver
