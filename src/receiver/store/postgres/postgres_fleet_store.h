#pragma once

#include <memory>
#include <string>

#include "receiver/store/fleet_store.h"
#include "receiver/store/postgres/postgres_connection.h"
#include "receiver/store/postgres/postgres_schema.h"

namespace nimbrel::receiver {

// Opens the fleet's PostgreSQL database (a libpq connection string, see namesPostgres): its
// schema is created or migrated forward under an advisory lock, so that receivers started together
// do not race, and a database holding tables of something else, or a schema newer than this one,
// is refused untouched. Any number of receivers may share the database (FleetStore::shared): each
// commit records every change once for all of them and keeps the newer of two reports, and
// changes() reads what any of them wrote since it last read, by an index. A connection lost later
// (the database restarted or unreachable) is opened anew at the next commit; until then commits
// fail and the store writer keeps what they held.
Result<std::unique_ptr<FleetStore>> openPostgresFleetStore(const std::string& connection,
                                                           PostgresDeadlines deadlines = {});

}  // namespace nimbrel::receiver
