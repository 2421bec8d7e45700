/*
 * Picks the fleet's store from the database string: PostgreSQL when namesPostgres recognises it,
 * otherwise SQLite with the string unchanged.
 */
#include "open_fleet_store.h"

#include "database_name.h"
#include "postgres_fleet_store.h"
#include "sqlite_fleet_store.h"

namespace nimbrel::receiver {

Result<std::unique_ptr<FleetStore>> openFleetStore(const std::string& database) {
  if (!namesPostgres(database)) return openSQLiteFleetStore(database);
  return openPostgresFleetStore(database);
}

}  // namespace nimbrel::receiver
