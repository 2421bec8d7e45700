#include "receiver/fleet/row_decision.h"

#include <algorithm>
#include <string>

namespace nimbrel::receiver {

bool RowDecision::accept(const FleetEvent& proposed, const InstanceRecord* latest) {
  if (ownAppearance) {
    // This commit made the row for its own "appeared": what it proposes for it holds.
    if (proposed.kind == EventKind::kGone) exists = false;
    if (proposed.kind == EventKind::kAppeared) exists = true;
    return true;
  }
  const SystemTime before = locked ? locked->lastSeen : SystemTime{};
  switch (proposed.kind) {
    case EventKind::kAppeared:
      // Made anew after a "gone" of this same commit, or never seen by the database.
      if (exists || latest == nullptr) return false;
      exists = true;
      row = *latest;
      return true;
    case EventKind::kGone:
      if (!exists || row.lastSeen > proposed.seen) return false;  // it reported since, elsewhere
      exists = false;
      return true;
    case EventKind::kStale:
      if (!exists || row.markedStale || row.lastSeen > proposed.seen) return false;
      row.markedStale = true;
      return true;
    case EventKind::kCameBack:
      // It comes with a report: only one newer than the row's changes it.
      if (!exists || proposed.seen <= before || !row.markedStale) return false;
      row.markedStale = false;
      return true;
    case EventKind::kTypeChanged:
    case EventKind::kRegionChanged:
    case EventKind::kIPv4Changed: {
      // As "came_back": only a report newer than the row's changes it.
      if (!exists || proposed.seen <= before) return false;
      std::string& field = row.report.*changedField(proposed.kind);
      if (field != proposed.before) return false;
      field = proposed.after;
      return true;
    }
  }
  return false;
}

RowDecision::Outcome RowDecision::finish(const InstanceKey& key, const InstanceRecord* report,
                                         bool imported) {
  Outcome outcome;
  if (!exists && report != nullptr && !imported) {
    // Gone from the database (another receiver's sweep, within this commit) while it reported
    // here.
    outcome.event = storeEvent(EventKind::kAppeared, key, report->lastSeen);
    exists = true;
    insertedHere = true;
    row = *report;
  }
  if (!exists) {
    outcome.deleted = locked.has_value() || insertedHere;
    return outcome;
  }
  InstanceRecord written = row;
  if (!insertedHere) {
    const InstanceRecord& before = *locked;
    if (report != nullptr && report->lastSeen > before.lastSeen) {
      // Marked stale by another receiver and not seen so here: the report says it is back.
      if (written.markedStale && !report->markedStale && !imported) {
        outcome.event = storeEvent(EventKind::kCameBack, key, report->lastSeen);
      }
      const bool stale = report->markedStale;
      written = *report;
      written.markedStale = stale;
    }
    written.firstSeen = std::min(before.firstSeen, report ? report->firstSeen : before.firstSeen);
    written.reports = before.reports + (report ? report->unstoredReports : 0);
  }
  outcome.row = std::move(written);
  return outcome;
}

FleetEvent storeEvent(EventKind kind, const InstanceKey& key, SystemTime seen) {
  return {0, seen, key.first, key.second, kind, {}, {}, {}};
}

}  // namespace nimbrel::receiver
