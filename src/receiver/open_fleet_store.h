#pragma once

#include <memory>
#include <string>

#include "receiver/store/fleet_store.h"

namespace nimbrel::receiver {

// The store -db names: PostgreSQL for a connection string (namesPostgres), the SQLite file
// otherwise.
Result<std::unique_ptr<FleetStore>> openFleetStore(const std::string& database);

}  // namespace nimbrel::receiver
