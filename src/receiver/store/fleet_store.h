#pragma once

#include <memory>
#include <string>

#include "base/result.h"
#include "receiver/fleet/fleet.h"

namespace nimbrel::receiver {

// Where the fleet outlives the process. Abstract so that another database (one shared by several
// receivers) can take SQLite's place, and so that the tests give a store that fails on request.
// load() and commit() are used from one thread at a time; a shared store's changes() from one
// other thread.
class FleetStore {
 public:
  virtual ~FleetStore() = default;

  // What is kept, within the fleet's limits: the instances and the events, oldest first. What lies
  // beyond them (a store written under higher limits, or before there were any) is deleted first:
  // instances with a value longer than a report may carry, the instances seen least recently, the
  // oldest events; so that a restart never holds more than the limits allow.
  virtual Result<FleetSnapshot> load(const FleetSettings& limits) = 0;

  // Writes one batch of changes in one transaction, all of it or none, and drops the events before
  // changes.firstEventKept.
  virtual Status commit(const FleetChanges& changes) = 0;

  // Whether other receivers write to the store too: the fleet then proposes its events to the
  // store, which records each change once for all of them (FleetSettings::sharedStore), and
  // takes in what the others wrote from changes().
  virtual bool shared() const { return false; }
  // What was written since the last load() or changes(), by any receiver: the instances written
  // and the events recorded.
  virtual Result<FleetSnapshot> changes() { return FleetSnapshot{}; }
};

}  // namespace nimbrel::receiver
