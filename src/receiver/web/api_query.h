#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "base/result.h"
#include "receiver/fleet/fleet_query.h"

namespace nimbrel::receiver {

// The instances and events an answer holds when the request names no limit, and the most it may
// ask for: a page is built in a few milliseconds and a few megabytes at most, whatever the size of
// the fleet or its history; a reader who wants more follows "next".
inline constexpr std::size_t kDefaultInstanceLimit = 1000;
inline constexpr std::size_t kMaxInstanceLimit = 10000;
inline constexpr std::size_t kDefaultEventLimit = 1000;
inline constexpr std::size_t kMaxEventLimit = 10000;

enum class AnswerFormat : std::uint8_t { kJSON, kCSV };

// What GET /api/instances asks: filters (state, account, region, type, q for any text), an order
// (sort, order=asc|desc), a page (limit, and offset or the cursor after of the default order) and
// a format (json, csv). Every parameter is optional; an unknown or malformed one is refused with
// an error that names the known ones.
struct InstancesQuery {
  InstanceFilter filter;  // its scope left to every account: the viewer's is set by the caller
  InstanceOrder order = InstanceOrder::kAccount;
  bool descending = false;
  std::size_t offset = 0;
  std::optional<InstanceKey> after;
  std::size_t limit = kDefaultInstanceLimit;
  AnswerFormat format = AnswerFormat::kJSON;
};
Result<InstancesQuery> parseInstancesQuery(const std::map<std::string, std::string>& query);

// What GET /api/events asks: account, instance, a page (limit, before) and a format.
struct EventsQuery {
  std::string account;
  std::string instance;
  std::uint64_t before = 0;
  std::size_t limit = kDefaultEventLimit;
  AnswerFormat format = AnswerFormat::kJSON;
};
Result<EventsQuery> parseEventsQuery(const std::map<std::string, std::string>& query);

// The cursor of the instance a page in the default order ended at: the account's length, a colon,
// the account and the instance ID, so that neither needs a separator it might itself hold.
std::string cursorOf(const InstanceKey& key);
std::optional<InstanceKey> keyOfCursor(std::string_view cursor);

}  // namespace nimbrel::receiver
