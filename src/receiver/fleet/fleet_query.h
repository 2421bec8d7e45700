#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/timestamp.h"
#include "receiver/fleet/moment.h"

namespace nimbrel::receiver {

enum class InstanceState : std::uint8_t;
struct InstanceRecord;
using InstanceKey = std::pair<std::string, std::string>;

// The accounts a viewer may see: every one when `all`, else only those named. A viewer limited
// to accounts never learns of another account's instances, events or counts.
struct AccountScope {
  bool all = true;
  std::set<std::string, std::less<>> accounts;

  bool allows(std::string_view account) const { return all || accounts.contains(account); }
  static AccountScope only(std::set<std::string, std::less<>> named) {
    return {false, std::move(named)};
  }
};

// Which instances a listing holds: each filter left empty takes every value. `text`, in lowercase
// (textFilter), is found in the instance's ID, type, region, address, account or user, ignoring
// ASCII case.
struct InstanceFilter {
  AccountScope scope;
  std::optional<InstanceState> state;
  std::string account;
  std::string region;
  std::string type;
  std::string text;
};

// The orders a listing may be sorted by; every one ends by account and ID, so that an order is
// total and a page boundary falls in the same place on every request.
enum class InstanceOrder : std::uint8_t {
  kAccount,  // account, then ID: the order the fleet holds them in
  kInstance,
  kType,
  kRegion,
  kIPv4,
  kUser,
  kLastSeen,
  kDownSince,  // stale and gone instances by when they went so, reporting ones after them
  kState,
};

// The order named as the API names it ("account_id", "down_since", ...): nothing for another.
std::optional<InstanceOrder> instanceOrderNamed(std::string_view name);
// Every name instanceOrderNamed knows, comma separated, for an error that lists them.
std::string instanceOrderNames();

// Whether `filter` takes every instance of its scope.
bool takesWholeScope(const InstanceFilter& filter);

// `text` as InstanceFilter::text holds it.
std::string textFilter(std::string_view text);

bool matchesFilter(const InstanceFilter& filter, const InstanceKey& key,
                   const InstanceRecord& record, InstanceState state);

// When a stale or gone instance went so: the time of its "stale" event, or, when that was not
// seen by this receiver (restored from a store, or taken from another receiver), the time its
// silence reached `staleAfter`. Nothing for a reporting instance.
std::optional<SystemTime> downSince(const InstanceRecord& record, InstanceState state,
                                    std::chrono::seconds staleAfter);

// Instances counted by state.
struct StateTally {
  std::size_t reporting = 0;
  std::size_t stale = 0;
  std::size_t gone = 0;
  void add(InstanceState state);
  void add(const StateTally& other);
  std::size_t total() const { return reporting + stale + gone; }
};
// Counts of the instances in a scope, by state, for each account, region and type: what a
// summary shows and links from. Gone instances the fleet no longer holds count for their account
// only (their region and type are not kept).
struct FleetSummary {
  StateTally held;  // the instances the fleet holds
  StateTally all;   // and the gone ones it dropped
  std::map<std::string, StateTally> byAccount;
  std::map<std::string, StateTally> byRegion;
  std::map<std::string, StateTally> byType;
};

// What a listing in an order other than the fleet's copies of each matching instance under the
// fleet lock, to be sorted outside it.
struct SortedKey {
  // The value sorted by as text or number (whichever the order uses), then the key.
  std::string text;
  std::int64_t number = 0;
  InstanceKey key;
};
// The key of one matching instance as the order sorts it.
SortedKey sortedKeyOf(InstanceOrder order, const InstanceKey& key, const InstanceRecord& record,
                      InstanceState state, std::chrono::seconds staleAfter);
// Whether `a` comes before `b` in `order`; `descending` reverses it whole, ties broken by key.
std::function<bool(const SortedKey&, const SortedKey&)> sortedKeyLess(InstanceOrder order,
                                                                      bool descending);

}  // namespace nimbrel::receiver
