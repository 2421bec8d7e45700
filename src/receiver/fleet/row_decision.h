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
};

}  // namespace nimbrel::receiver
