/*
 * Picks the fleet's store by the database text alone; the chosen opener's result, an error
 * included, goes back to the caller unchanged.
 */
#include "receiver/open_fleet_store.h"

#include "receiver/config/database_name.h"
#include "receiver/store/postgres/postgres_fleet_store.h"
#include "receiver/store/sqlite_fleet_store.h"

namespace nimbrel::receiver {

Result<std::unique_ptr<FleetStore>> openFleetStore(const std::string& database) {
  if (!namesPostgres(database)) return openSQLiteFleetStore(database);
  return openPostgresFleetStore(database);
}

}  // namespace nimbrel::receiver
