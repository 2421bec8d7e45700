#pragma once

#include <memory>
#include <string>

#include "receiver/store/fleet_store.h"

namespace nimbrel::receiver {

// The schema this receiver writes. A file of an older one is migrated forward when opened; a file
// of a newer one is refused.
inline constexpr int kSchemaVersion = 1;

// Opens (or creates, mode 0600) the fleet's SQLite file: WAL, each commit one transaction. The
// file is this store's alone while it is open (StoreLock): another open of it, from this process or
// another, is refused, as is a file that cannot be written where it is. A file that is not a
// SQLite database, a SQLite database of something else, or one written by a newer receiver is
// refused with an error naming the file and left exactly as it was.
Result<std::unique_ptr<FleetStore>> openSQLiteFleetStore(const std::string& path);

}  // namespace nimbrel::receiver
