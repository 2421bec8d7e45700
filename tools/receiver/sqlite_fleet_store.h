#pragma once

#include <memory>
#include <string>

#include "fleet_store.h"

namespace nimbrel::receiver {

// The schema this receiver writes. A file of an older one is migrated forward when opened; a file
// of a newer one is refused.
inline constexpr int kSchemaVersion = 1;

// Opens (or creates) the fleet's SQLite file: WAL, each commit one transaction. A file that is
// not a SQLite database, a SQLite database of something else, or one written by a newer receiver
// is refused with an error naming the file and left exactly as it was.
Result<std::unique_ptr<FleetStore>> openSQLiteFleetStore(const std::string& path);

}  // namespace nimbrel::receiver
