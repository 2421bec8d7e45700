#pragma once

#include <optional>

#include "receiver/fleet/fleet.h"

namespace nimbrel::receiver {

// What one instance's row is while a commit decides which of the proposed events hold. Each
// proposal is checked against the row as it is locked in this transaction (and as the proposals
// before it left it), never against what the proposing receiver believed: of two receivers that
// propose the same change, the first to commit records it and the second finds it made.
struct RowDecision {
  std::optional<InstanceRecord> locked;  // the row as it was, when there was one
  bool insertedHere = false;             // this commit made the row
  bool ownAppearance = false;            // ... and proposed its "appeared": it alone knew it
  bool exists = false;
  InstanceRecord row;  // as the events recorded so far leave it

  // Whether `proposed` holds; applies it to the row when it does.
  bool accept(const FleetEvent& proposed, const InstanceRecord* latest);

  // What the commit writes for the instance once every proposal is decided, given this
  // receiver's latest `report` of it (none when the batch holds none) and whether the batch is an
  // import (which brings its own history, so that nothing is recorded beside it).
  struct Outcome {
    std::optional<InstanceRecord> row;  // none: the row goes (or never was)
    bool deleted = false;               // ... and there is one to delete
    // What the store records itself: "appeared" for an instance gone from the database (another
    // receiver's sweep) while it reported here, "came_back" for one another receiver marked
    // stale that reported here since.
    std::optional<FleetEvent> event;
  };
  Outcome finish(const InstanceKey& key, const InstanceRecord* report, bool imported);
};

// An event a store records itself for the instance `key` last seen at `seen`: numbered by the
// store, at the time of that report.
FleetEvent storeEvent(EventKind kind, const InstanceKey& key, SystemTime seen);

}  // namespace nimbrel::receiver
