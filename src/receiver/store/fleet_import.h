#pragma once

#include <string>

#include "receiver/store/fleet_store.h"

namespace nimbrel::receiver {

// Copies the fleet of a SQLite file (of a stopped receiver: the file is taken as a start would
// take it, what lies beyond `limits` dropped) into `into`, which must hold none, in one
// transaction. What was copied, for the log, or why nothing was.
Result<std::string> importFleet(const std::string& sqliteFile, FleetStore& into,
                                const FleetSettings& limits);

}  // namespace nimbrel::receiver
