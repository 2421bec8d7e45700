#pragma once

#include <memory>
#include <string>

#include "fleet.h"
#include "platform/result.h"

namespace nimbrel::receiver {

// Where the fleet outlives the process. Abstract so that another database (one shared by several
// receivers) can take SQLite's place, and so that the tests give a store that fails on request.
// Used from one thread at a time.
class FleetStore {
 public:
  virtual ~FleetStore() = default;

  // Everything kept: the instances and the events, oldest first.
  virtual Result<FleetSnapshot> load() = 0;

  // Writes one batch of changes in one transaction: all of it or none.
  virtual Status commit(const FleetChanges& changes) = 0;
};

}  // namespace nimbrel::receiver
