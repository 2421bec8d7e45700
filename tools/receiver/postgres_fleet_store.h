#pragma once

#include <memory>
#include <string>

#include "fleet_store.h"
#include "postgres_connection.h"

namespace nimbrel::receiver {

// The schema this receiver writes in PostgreSQL. An older one is migrated forward at the start; a
// newer one is refused.
inline constexpr int kPostgresSchemaVersion = 1;

// Opens the fleet's PostgreSQL database (a libpq connection string, see namesPostgres): its
// schema is created or migrated forward under an advisory lock, so that receivers started together
// do not race, and a database holding tables of something else, or a schema newer than this one,
// is refused untouched. The database is then this receiver's alone (a session advisory lock, taken
// again on every new connection) as a SQLite file is: a second receiver is refused rather than
// numbering its events over the first one's. A connection lost later (the database restarted or
// unreachable) is opened anew at the next commit; until then commits fail and the store writer
// keeps what they held.
Result<std::unique_ptr<FleetStore>> openPostgresFleetStore(const std::string& connection,
                                                           PostgresDeadlines deadlines = {});

}  // namespace nimbrel::receiver
