#include "open_fleet_store.h"

#include "database_name.h"
#include "sqlite_fleet_store.h"
#ifdef NIMBREL_POSTGRES
#include "postgres_fleet_store.h"
#endif

namespace nimbrel::receiver {

Result<std::unique_ptr<FleetStore>> openFleetStore(const std::string& database) {
  if (!namesPostgres(database)) return openSQLiteFleetStore(database);
#ifdef NIMBREL_POSTGRES
  return openPostgresFleetStore(database);
#else
  return Error{maskConnectionPassword(database) +
                   ": this nimbrel-receiver was built without PostgreSQL (its static flavour); a"
                   " -db of PostgreSQL needs the packaged one",
               ErrorKind::kRefused};
#endif
}

}  // namespace nimbrel::receiver
