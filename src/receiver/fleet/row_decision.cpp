#include "receiver/fleet/row_decision.h"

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

}  // namespace nimbrel::receiver
