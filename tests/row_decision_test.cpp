// Whether a change another receiver proposes still holds against the row a commit has locked:
// each kind of event against the row as it was, as this commit left it, or made by this commit.

#include "receiver/fleet/row_decision.h"

#include <gtest/gtest.h>

#include <string>

namespace nimbrel::receiver {
namespace {

using namespace std::chrono_literals;

const SystemTime kStart = SystemTime(std::chrono::seconds(1'800'000'000));

InstanceRecord rowSeenAt(SystemTime seen, bool stale = false) {
  InstanceRecord record;
  record.report = {"i-1", "t3.micro", "u1", "a1", "192.0.2.1", "eu-west-1", "", ""};
  record.firstSeen = kStart;
  record.lastSeen = seen;
  record.markedStale = stale;
  return record;
}

// A row the database held, last seen at kStart, as the commit locked it.
RowDecision lockedRow(bool stale = false) {
  RowDecision decision;
  decision.locked = rowSeenAt(kStart, stale);
  decision.exists = true;
  decision.row = *decision.locked;
  return decision;
}

// No row: never in the database, or gone by an event earlier in this commit.
RowDecision noRow() {
  return {};
}

// A row this commit inserted for its own "appeared".
RowDecision ownAppearance() {
  RowDecision decision;
  decision.insertedHere = true;
  decision.ownAppearance = true;
  decision.exists = true;
  decision.row = rowSeenAt(kStart + 5s);
  return decision;
}

FleetEvent proposal(EventKind kind, SystemTime seen, std::string before = {},
                    std::string after = {}) {
  return {0, seen, "a1", "i-1", kind, std::move(before), std::move(after), seen};
}

TEST(RowDecision, EachKindHoldsOnlyAgainstTheRowAsLocked) {
  const InstanceRecord latest = rowSeenAt(kStart + 10s);
  const struct {
    const char* name;
    RowDecision start;
    FleetEvent proposed;
    bool withLatest;  // this receiver holds a report of the instance in the batch
    bool accepted;
    bool exists;       // after
    bool markedStale;  // after
    std::string type;  // after
  } cases[] = {
      // "appeared" makes a row only where there is none, from the report that made it appear.
      {"appeared where the row is", lockedRow(), proposal(EventKind::kAppeared, kStart + 10s), true,
       false, true, false, "t3.micro"},
      {"appeared without a report", noRow(), proposal(EventKind::kAppeared, kStart + 10s), false,
       false, false, false, ""},
      {"appeared where none is", noRow(), proposal(EventKind::kAppeared, kStart + 10s), true, true,
       true, false, "t3.micro"},
      // "gone" and "stale" hold unless the row was seen since the silence they record.
      {"gone of a silent row", lockedRow(), proposal(EventKind::kGone, kStart), false, true, false,
       false, "t3.micro"},
      {"gone of a row seen since", lockedRow(), proposal(EventKind::kGone, kStart - 1s), false,
       false, true, false, "t3.micro"},
      {"gone where none is", noRow(), proposal(EventKind::kGone, kStart), false, false, false,
       false, ""},
      {"stale of a silent row", lockedRow(), proposal(EventKind::kStale, kStart), false, true, true,
       true, "t3.micro"},
      {"stale twice", lockedRow(true), proposal(EventKind::kStale, kStart), false, false, true,
       true, "t3.micro"},
      {"stale of a row seen since", lockedRow(), proposal(EventKind::kStale, kStart - 1s), false,
       false, true, false, "t3.micro"},
      // The rest come with a report, which changes the row only when newer than the row's.
      {"came back", lockedRow(true), proposal(EventKind::kCameBack, kStart + 1s), true, true, true,
       false, "t3.micro"},
      {"came back with an older report", lockedRow(true), proposal(EventKind::kCameBack, kStart),
       true, false, true, true, "t3.micro"},
      {"came back when not stale", lockedRow(), proposal(EventKind::kCameBack, kStart + 1s), true,
       false, true, false, "t3.micro"},
      {"type changed", lockedRow(),
       proposal(EventKind::kTypeChanged, kStart + 1s, "t3.micro", "m5.large"), true, true, true,
       false, "m5.large"},
      {"type changed from another value", lockedRow(),
       proposal(EventKind::kTypeChanged, kStart + 1s, "t2.nano", "m5.large"), true, false, true,
       false, "t3.micro"},
      {"type changed by an older report", lockedRow(),
       proposal(EventKind::kTypeChanged, kStart, "t3.micro", "m5.large"), true, false, true, false,
       "t3.micro"},
      {"type changed where none is", noRow(),
       proposal(EventKind::kTypeChanged, kStart + 1s, "t3.micro", "m5.large"), true, false, false,
       false, ""},
      // What this commit proposes for a row it made for its own "appeared" holds as proposed.
      {"own appearance, stale", ownAppearance(), proposal(EventKind::kStale, kStart), false, true,
       true, false, "t3.micro"},
      {"own appearance, gone", ownAppearance(), proposal(EventKind::kGone, kStart), false, true,
       false, false, "t3.micro"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RowDecision decision = c.start;
    EXPECT_EQ(decision.accept(c.proposed, c.withLatest ? &latest : nullptr), c.accepted);
    EXPECT_EQ(decision.exists, c.exists);
    if (!c.exists) continue;
    EXPECT_EQ(decision.row.markedStale, c.markedStale);
    EXPECT_EQ(decision.row.report.InstanceType, c.type);
  }
}

TEST(RowDecision, AnInstanceGoneAndBackInOneCommitIsMadeAgain) {
  const InstanceRecord latest = rowSeenAt(kStart + 10s);
  RowDecision decision = lockedRow();
  EXPECT_TRUE(decision.accept(proposal(EventKind::kGone, kStart), nullptr));
  EXPECT_FALSE(decision.accept(proposal(EventKind::kStale, kStart), nullptr));
  EXPECT_TRUE(decision.accept(proposal(EventKind::kAppeared, kStart + 10s), &latest));
  EXPECT_TRUE(decision.exists);
  EXPECT_EQ(decision.row.lastSeen, kStart + 10s);
}

TEST(RowDecision, WhatARowBecomesOnceTheProposalsAreDecided) {
  const InstanceKey key{"a1", "i-1"};
  InstanceRecord report = rowSeenAt(kStart + 10s);
  report.firstSeen = kStart + 1s;
  report.unstoredReports = 2;
  InstanceRecord staleReport = report;
  staleReport.markedStale = true;
  const struct {
    const char* name;
    RowDecision start;
    const InstanceRecord* report;
    bool imported;
    bool written;
    bool deleted;
    std::optional<EventKind> event;
    bool markedStale;
    std::uint64_t reports;
  } cases[] = {
      // Gone from the database meanwhile, yet it reported here: it appears again.
      {"gone there, reported here", noRow(), &report, false, true, false, EventKind::kAppeared,
       false, 0},
      {"gone there, reported in an import", noRow(), &report, true, false, false, std::nullopt,
       false, 0},
      {"gone and nothing reported", noRow(), nullptr, false, false, false, std::nullopt, false, 0},
      {"gone by this commit",
       [] {
         RowDecision gone = lockedRow();
         gone.exists = false;
         return gone;
       }(),
       nullptr, false, false, true, std::nullopt, false, 0},
      // Marked stale elsewhere, and a newer report here: it came back.
      {"stale there, reported here", lockedRow(true), &report, false, true, false,
       EventKind::kCameBack, false, 2},
      {"stale there and here", lockedRow(true), &staleReport, false, true, false, std::nullopt,
       true, 2},
      {"no report here", lockedRow(true), nullptr, false, true, false, std::nullopt, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RowDecision decision = c.start;
    const RowDecision::Outcome outcome = decision.finish(key, c.report, c.imported);
    EXPECT_EQ(outcome.row.has_value(), c.written);
    EXPECT_EQ(outcome.deleted, c.deleted);
    EXPECT_EQ(outcome.event ? std::optional(outcome.event->kind) : std::nullopt, c.event);
    if (outcome.event) {
      EXPECT_EQ(outcome.event->time, kStart + 10s);
    }
    if (!outcome.row) continue;
    EXPECT_EQ(outcome.row->markedStale, c.markedStale);
    // The counts add up and the first sighting is the earlier one, as the database keeps them.
    if (decision.locked) {
      EXPECT_EQ(outcome.row->reports, c.reports);
      EXPECT_EQ(outcome.row->firstSeen, kStart);
    }
  }
}

TEST(EventKinds, EachNameReadsBackAsItsKind) {
  for (const EventKindName& known : kEventKindNames) {
    SCOPED_TRACE(std::string(known.name));
    EXPECT_EQ(eventKindName(known.kind), known.name);
    EXPECT_EQ(eventKindNamed(known.name), known.kind);
  }
  EXPECT_EQ(eventKindNamed("renamed"), std::nullopt);
  EXPECT_EQ(eventKindNamed("Appeared"), std::nullopt);
}

}  // namespace
}  // namespace nimbrel::receiver
