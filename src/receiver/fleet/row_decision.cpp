#include "receiver/fleet/row_decision.h"

#include <string>
#include <string_view>

namespace nimbrel::receiver {
namespace {

// The value of a field that a change event names.
std::string* changedField(InstanceMetadata& report, std::string_view kind) {
  if (kind == "type_changed") return &report.InstanceType;
  if (kind == "region_changed") return &report.Region;
  if (kind == "ipv4_changed") return &report.IPv4;
  return nullptr;
}

}  // namespace

bool RowDecision::accept(const FleetEvent& proposed, const InstanceRecord* latest) {
  if (ownAppearance) {
    if (proposed.kind == "gone" || proposed.kind == "appeared") exists = proposed.kind != "gone";
    return true;
  }
  const SystemTime before = locked ? locked->lastSeen : SystemTime{};
  if (proposed.kind == "appeared") {
    // Made anew after a "gone" of this same commit, or never seen by the database.
    if (exists || latest == nullptr) return false;
    exists = true;
    row = *latest;
    return true;
  }
  if (!exists) return false;
  if (proposed.kind == "gone") {
    if (row.lastSeen > proposed.seen) return false;  // it reported since, through another
    exists = false;
    return true;
  }
  if (proposed.kind == "stale") {
    if (row.markedStale || row.lastSeen > proposed.seen) return false;
    row.markedStale = true;
    return true;
  }
  // The rest come with a report: only one newer than the row's changes it.
  if (proposed.seen <= before) return false;
  if (proposed.kind == "came_back") {
    if (!row.markedStale) return false;
    row.markedStale = false;
    return true;
  }
  std::string* field = changedField(row.report, proposed.kind);
  if (field == nullptr || *field != proposed.before) return false;
  *field = proposed.after;
  return true;
}

}  // namespace nimbrel::receiver
