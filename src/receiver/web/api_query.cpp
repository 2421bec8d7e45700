/*
 * Turns the already split query parameters of the instances and events requests into typed
 * queries, or into an error for the client. Each parser first refuses names it does not know, then
 * reads its parameters one by one over the defaults of the query struct and returns at the first
 * bad value, so a caller gets either a complete query or one error. Small helpers shared by both
 * parsers read numbers, limits, formats and filters. The cursor functions are a pair: one writes
 * an instance key as text, the other reads it back.
 */
#include "receiver/web/api_query.h"

#include <array>
#include <charconv>
#include <string_view>

#include "receiver/fleet/fleet.h"

namespace nimbrel::receiver {
namespace {

// Each name parseInstancesQuery looks up must be listed here, or the request is refused before the
// lookup. The error message shows the names in this order, and the array size has to grow with the
// list.
constexpr std::array<std::string_view, 11> kInstancesParameters = {
    "state", "account", "region", "type",  "q",     "sort",
    "order", "offset",  "after",  "limit", "format"};
// The same contract as above, for parseEventsQuery.
constexpr std::array<std::string_view, 5> kEventsParameters = {"account", "instance", "before",
                                                               "limit", "format"};
// A filter's value is a field of a report or a part of one: no report field is longer.
constexpr std::size_t kMaxFilterValue = 1024;
// An unknown parameter's name is shown back up to this length: enough for any real typo.
constexpr std::size_t kMaxShownName = 40;

Error malformed(std::string message) {
  return Error{std::move(message), ErrorKind::kMalformed};
}

// Reports the first unknown name in the map's order, not the order of the request. N is deduced,
// so lists of different lengths share this code.
template <std::size_t N>
std::optional<Error> unknownParameter(const std::map<std::string, std::string>& query,
                                      const std::array<std::string_view, N>& known) {
  for (const auto& entry : query) {
    bool listed = false;
    for (const std::string_view name : known) listed = listed || entry.first == name;
    if (listed) continue;
    std::string names;
    for (const std::string_view name : known) {
      if (!names.empty()) names += ", ";
      names += name;
    }
    // The name is repeated only when it is short and printable: it is the client's own text.
    std::string shown = "\"" + entry.first + "\"";
    // Bytes of 0x80 and up are caught whether char is signed or not: they compare below ' ' in one
    // case and above '~' in the other. One such byte drops the whole name, and the message then
    // gives only the known ones.
    for (const char c : entry.first) {
      if (c < ' ' || c > '~') shown.clear();
    }
    if (entry.first.size() > kMaxShownName) shown.clear();
    return malformed("unknown query parameter " + (shown.empty() ? "" : shown + " ") +
                     "(known: " + names + ")");
  }
  return std::nullopt;
}

// The whole text must be the number: "12x" stops short of the end, "+5" and " 5" do not start with
// a digit, and a value too large for Number sets an error. For the unsigned types used here a
// minus sign is refused too.
template <class Number>
std::optional<Number> numberOf(const std::string& text) {
  Number value = 0;
  const auto [end, failed] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || failed != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

// A "limit" of 1 to `most`, `fallback` when not given.
Result<std::size_t> limitOf(const std::map<std::string, std::string>& query, std::size_t fallback,
                            std::size_t most) {
  const auto given = query.find("limit");
  if (given == query.end()) return fallback;
  const std::optional<std::size_t> limit = numberOf<std::size_t>(given->second);
  // Out of range is an error, not a cut to the nearest bound, and "limit=" with no value is
  // refused as well.
  if (!limit || *limit == 0 || *limit > most) {
    return malformed("limit must be 1 to " + std::to_string(most));
  }
  return *limit;
}

// The comparison is exact, so "CSV" or an empty value is refused; only leaving the parameter out
// falls back to JSON.
Result<AnswerFormat> formatOf(const std::map<std::string, std::string>& query) {
  const auto given = query.find("format");
  if (given == query.end() || given->second == "json") return AnswerFormat::kJSON;
  if (given->second == "csv") return AnswerFormat::kCSV;
  return malformed("format must be json or csv");
}

// The value of a filter, empty when not given.
Result<std::string> filterOf(const std::map<std::string, std::string>& query,
                             const std::string& name) {
  const auto given = query.find(name);
  if (given == query.end()) return std::string();
  // A value over the bound is refused, since a shortened filter would match something the client
  // did not ask for.
  if (given->second.size() > kMaxFilterValue) {
    return malformed(name + " must be at most " + std::to_string(kMaxFilterValue) + " bytes");
  }
  return given->second;
}

}  // namespace

// The length counts bytes of the account: account "a:b" with instance "i-1" becomes "3:a:bi-1".
std::string cursorOf(const InstanceKey& key) {
  return std::to_string(key.first.size()) + ":" + key.first + key.second;
}

std::optional<InstanceKey> keyOfCursor(std::string_view cursor) {
  // The first colon ends the length, since digits hold none; later ones belong to the key. In
  // "3:a:bi-1" the length is 3 and the rest "a:bi-1" splits into "a:b" and "i-1".
  const std::size_t colon = cursor.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::size_t length = 0;
  const auto [end, failed] = std::from_chars(cursor.data(), cursor.data() + colon, length);
  // The length is the client's to choose, so it is held against the bytes after the colon; a
  // larger one would make the substr below throw. The subtraction cannot wrap, as the colon lies
  // inside the cursor. A length equal to the rest gives an empty instance part.
  if (failed != std::errc() || end != cursor.data() + colon || length > cursor.size() - colon - 1) {
    return std::nullopt;
  }
  const std::string_view rest = cursor.substr(colon + 1);
  return InstanceKey{std::string(rest.substr(0, length)), std::string(rest.substr(length))};
}

Result<InstancesQuery> parseInstancesQuery(const std::map<std::string, std::string>& query) {
  if (std::optional<Error> unknown = unknownParameter(query, kInstancesParameters)) return *unknown;
  InstancesQuery parsed;
  // An empty state counts as no filter, as an empty account, region, type or q leaves its field
  // empty.
  if (const auto named = query.find("state"); named != query.end() && !named->second.empty()) {
    parsed.filter.state = stateNamed(named->second);
    if (!parsed.filter.state) return malformed("state must be reporting, stale or gone");
  }
  // Each parameter is paired with a pointer to the field it fills, so one loop applies the same
  // length bound to all four.
  for (const auto& [name, field] :
       {std::pair{"account", &parsed.filter.account}, std::pair{"region", &parsed.filter.region},
        std::pair{"type", &parsed.filter.type}, std::pair{"q", &parsed.filter.text}}) {
    Result<std::string> value = filterOf(query, name);
    if (!value.ok()) return value.error();
    *field = std::move(value).value();
  }
  // Comes after the loop, so the length bound applies to the text as the client sent it.
  parsed.filter.text = textFilter(parsed.filter.text);
  if (const auto sort = query.find("sort"); sort != query.end()) {
    const std::optional<InstanceOrder> order = instanceOrderNamed(sort->second);
    if (!order) return malformed("sort must be one of " + instanceOrderNames());
    parsed.order = *order;
  }
  if (const auto order = query.find("order"); order != query.end()) {
    if (order->second != "asc" && order->second != "desc") {
      return malformed("order must be asc or desc");
    }
    // Without the parameter, descending keeps its default of false.
    parsed.descending = order->second == "desc";
  }
  if (const auto offset = query.find("offset"); offset != query.end()) {
    const std::optional<std::size_t> value = numberOf<std::size_t>(offset->second);
    if (!value) return malformed("offset must be a number of instances");
    parsed.offset = *value;
  }
  if (const auto after = query.find("after"); after != query.end()) {
    parsed.after = keyOfCursor(after->second);
    if (!parsed.after) return malformed("after must be the next of an earlier page");
    // This has to follow the reading of sort, order and offset, whose results it tests. The cursor
    // holds just an account and an instance, which marks a place in the default order alone.
    // Naming the defaults outright, such as "offset=0", is accepted beside it.
    if (parsed.order != InstanceOrder::kAccount || parsed.descending || parsed.offset != 0) {
      return malformed("after goes with the order by account_id, ascending, and no offset");
    }
  }
  Result<std::size_t> limit = limitOf(query, kDefaultInstanceLimit, kMaxInstanceLimit);
  if (!limit.ok()) return limit.error();
  parsed.limit = limit.value();
  Result<AnswerFormat> format = formatOf(query);
  if (!format.ok()) return format.error();
  parsed.format = format.value();
  return parsed;
}

// Follows the same steps as parseInstancesQuery: unknown names first, then filters, position,
// limit and format.
Result<EventsQuery> parseEventsQuery(const std::map<std::string, std::string>& query) {
  if (std::optional<Error> unknown = unknownParameter(query, kEventsParameters)) return *unknown;
  EventsQuery parsed;
  for (const auto& [name, field] :
       {std::pair{"account", &parsed.account}, std::pair{"instance", &parsed.instance}}) {
    Result<std::string> value = filterOf(query, name);
    if (!value.ok()) return value.error();
    *field = std::move(value).value();
  }
  if (const auto before = query.find("before"); before != query.end()) {
    const std::optional<std::uint64_t> id = numberOf<std::uint64_t>(before->second);
    // 0 is the field's default, so a request giving it could not be told from one without the
    // parameter; it is refused instead.
    if (!id || *id == 0) return malformed("before must be an event id");
    parsed.before = *id;
  }
  Result<std::size_t> limit = limitOf(query, kDefaultEventLimit, kMaxEventLimit);
  if (!limit.ok()) return limit.error();
  parsed.limit = limit.value();
  Result<AnswerFormat> format = formatOf(query);
  if (!format.ok()) return format.error();
  parsed.format = format.value();
  return parsed;
}

}  // namespace nimbrel::receiver
