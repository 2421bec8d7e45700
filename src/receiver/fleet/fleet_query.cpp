/*
 * Turns the text of a listing request into an order and a filter, decides which instances the
 * filter takes, and builds the keys they are sorted by. An order's name is looked up in one table,
 * which also yields the list of names. For a sorted listing, sortedKeyOf copies one value and the
 * key out of a record, and sortedKeyLess then compares those copies without touching the record.
 * Both must be given the same order, since it decides whether text or number is compared.
 */
#include "receiver/fleet/fleet_query.h"

#include <algorithm>
#include <array>

#include "receiver/fleet/fleet.h"

namespace nimbrel::receiver {
namespace {

struct NamedOrder {
  InstanceOrder order;
  std::string_view name;
};
// The names are the API's field names, so that a page sorts by the column it shows.
constexpr std::array<NamedOrder, 9> kOrders = {{
    {InstanceOrder::kAccount, "account_id"},
    {InstanceOrder::kInstance, "instance_id"},
    {InstanceOrder::kType, "instance_type"},
    {InstanceOrder::kRegion, "region"},
    {InstanceOrder::kIPv4, "public_ipv4"},
    {InstanceOrder::kUser, "user_id"},
    {InstanceOrder::kLastSeen, "last_seen"},
    {InstanceOrder::kDownSince, "down_since"},
    {InstanceOrder::kState, "state"},
}};

// Changes ASCII letters only, whatever the locale: the bytes of a UTF-8 character pass through as
// they are.
char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Whether `needle`, already lowercase, is in `text` ignoring ASCII case.
bool containsFolded(std::string_view text, std::string_view needle) {
  // An empty needle passes this check but is not found in an empty text, so matchesFilter returns
  // before searching when there is no text filter.
  if (needle.size() > text.size()) return false;
  return std::search(text.begin(), text.end(), needle.begin(), needle.end(),
                     [](char a, char b) { return lower(a) == b; }) != text.end();
}

std::int64_t unixSeconds(SystemTime time) {
  return std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
}

// Must agree with sortedKeyOf on which orders fill `number`: an order missing here would compare
// empty texts and fall back to the key alone.
bool usesNumber(InstanceOrder order) {
  return order == InstanceOrder::kLastSeen || order == InstanceOrder::kDownSince ||
         order == InstanceOrder::kState;
}

bool ascendingKeys(bool number, const SortedKey& a, const SortedKey& b) {
  if (number && a.number != b.number) return a.number < b.number;
  if (!number && a.text != b.text) return a.text < b.text;
  return a.key < b.key;
}

}  // namespace

std::optional<InstanceOrder> instanceOrderNamed(std::string_view name) {
  for (const NamedOrder& named : kOrders) {
    if (named.name == name) return named.order;
  }
  return std::nullopt;
}

std::string instanceOrderNames() {
  std::string names;
  for (const NamedOrder& named : kOrders) {
    if (!names.empty()) names += ", ";
    names += named.name;
  }
  return names;
}

std::string textFilter(std::string_view text) {
  std::string folded(text);
  for (char& c : folded) c = lower(c);
  return folded;
}

bool matchesFilter(const InstanceFilter& filter, const InstanceKey& key,
                   const InstanceRecord& record, InstanceState state) {
  // The scope comes first and holds whatever else is asked: naming an account outside it matches
  // nothing.
  if (!filter.scope.allows(key.first)) return false;
  if (filter.state && state != *filter.state) return false;
  if (!filter.account.empty() && key.first != filter.account) return false;
  const InstanceMetadata& report = record.report;
  if (!filter.region.empty() && report.Region != filter.region) return false;
  if (!filter.type.empty() && report.InstanceType != filter.type) return false;
  if (filter.text.empty()) return true;
  const std::string& needle = filter.text;
  return containsFolded(key.second, needle) || containsFolded(report.InstanceType, needle) ||
         containsFolded(report.Region, needle) || containsFolded(report.IPv4, needle) ||
         containsFolded(key.first, needle) || containsFolded(report.UserID, needle);
}

std::optional<SystemTime> downSince(const InstanceRecord& record, InstanceState state,
                                    std::chrono::seconds staleAfter) {
  if (state == InstanceState::kReporting) return std::nullopt;
  // The epoch stands for "not marked here". Without a mark, a last report at 12:00:00 and a
  // staleAfter of 90 s give 12:01:30, for a gone instance too.
  if (record.staleSince != SystemTime{}) return record.staleSince;
  return record.lastSeen + staleAfter;
}

void StateTally::add(InstanceState state) {
  switch (state) {
    case InstanceState::kReporting:
      ++reporting;
      return;
    case InstanceState::kStale:
      ++stale;
      return;
    case InstanceState::kGone:
      ++gone;
      return;
  }
}

void StateTally::add(const StateTally& other) {
  reporting += other.reporting;
  stale += other.stale;
  gone += other.gone;
}

// Looks at every field but the scope; a new filter field must be added here as well as in
// matchesFilter.
bool takesWholeScope(const InstanceFilter& filter) {
  return !filter.state && filter.account.empty() && filter.region.empty() && filter.type.empty() &&
         filter.text.empty();
}

SortedKey sortedKeyOf(InstanceOrder order, const InstanceKey& key, const InstanceRecord& record,
                      InstanceState state, std::chrono::seconds staleAfter) {
  SortedKey sorted{{}, 0, key};
  const InstanceMetadata& report = record.report;
  switch (order) {
    case InstanceOrder::kAccount:
      // Text stays empty, so all compare equal on it and the key decides: account, then ID.
      break;
    case InstanceOrder::kInstance:
      sorted.text = key.second;
      break;
    case InstanceOrder::kType:
      sorted.text = report.InstanceType;
      break;
    case InstanceOrder::kRegion:
      sorted.text = report.Region;
      break;
    case InstanceOrder::kIPv4:
      sorted.text = report.IPv4;
      break;
    case InstanceOrder::kUser:
      sorted.text = report.UserID;
      break;
    case InstanceOrder::kLastSeen:
      // Whole seconds: two reports within the same second tie and are ordered by key.
      sorted.number = unixSeconds(record.lastSeen);
      break;
    case InstanceOrder::kDownSince: {
      // Reporting instances have not gone down: they sort after every one that has.
      const std::optional<SystemTime> since = downSince(record, state, staleAfter);
      sorted.number = since ? unixSeconds(*since) : INT64_MAX;
      break;
    }
    case InstanceOrder::kState:
      // Sorts by the enum's values: reporting, stale, gone.
      sorted.number = static_cast<std::int64_t>(state);
      break;
  }
  return sorted;
}

std::function<bool(const SortedKey&, const SortedKey&)> sortedKeyLess(InstanceOrder order,
                                                                      bool descending) {
  const bool number = usesNumber(order);
  return [number, descending](const SortedKey& a, const SortedKey& b) {
    // Swapping the arguments reverses ties too and keeps equal keys unordered, as std::sort needs;
    // negating the result would put each before the other.
    if (descending) return ascendingKeys(number, b, a);
    return ascendingKeys(number, a, b);
  };
}

}  // namespace nimbrel::receiver
