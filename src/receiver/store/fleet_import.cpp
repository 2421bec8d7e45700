/*
 * Copies a fleet through memory: checks that the target is empty, loads the source, turns its
 * snapshot into one batch of changes and commits it.
 */
#include "receiver/store/fleet_import.h"

#include <fmt/format.h>

#include "receiver/store/sqlite_fleet_store.h"

namespace nimbrel::receiver {

Result<std::string> importFleet(const std::string& sqliteFile, FleetStore& into,
                                const FleetSettings& limits) {
  // This load also deletes what the target holds beyond the limits, before the check for
  // emptiness.
  const Result<FleetSnapshot> held = into.load(limits);
  if (!held.ok()) return held.error();
  if (!held.value().instances.empty() || !held.value().events.empty()) {
    return Error{fmt::format("the database already holds a fleet ({} instances, {} events); "
                             "nothing imported",
                             held.value().instances.size(), held.value().events.size()),
                 ErrorKind::kRefused};
  }
  Result<std::unique_ptr<FleetStore>> from = openSQLiteFleetStore(sqliteFile);
  if (!from.ok()) return from.error();
  Result<FleetSnapshot> snapshot = from.value()->load(limits);
  if (!snapshot.ok()) return snapshot.error();
  FleetChanges changes;
  for (auto& [key, record] : snapshot.value().instances) {
    changes.upserts.emplace(std::move(key), std::move(record));
  }
  // Events keep their ids: the PostgreSQL store takes a non-zero id as an import and records no
  // appearances beside it.
  for (FleetEvent& event : snapshot.value().events) changes.events.push_back(std::move(event));
  // The commit drops events below this id, so it must be the oldest: ids 40 to 90 give 40.
  if (!changes.events.empty()) changes.firstEventKept = changes.events.front().id;
  if (const Status written = into.commit(changes); !written.ok()) return written.error();
  return fmt::format("{} instances and {} events imported from {}", changes.upserts.size(),
                     changes.events.size(), sqliteFile);
}

}  // namespace nimbrel::receiver
