#include "receiver/web/http_routes.h"

#include <charconv>

#include "receiver/web/fleet_page.h"
#include "receiver/web/metrics_text.h"

namespace nimbrel::receiver {
namespace {

// The instances and events an answer holds when the request names no limit, and the most it may
// ask for: a page is built in a few milliseconds and a few megabytes at most, whatever the size of
// the fleet or its history; a reader who wants more follows "next".
constexpr std::size_t kDefaultInstanceLimit = 1000;
constexpr std::size_t kMaxInstanceLimit = 10000;
constexpr std::size_t kDefaultEventLimit = 1000;
constexpr std::size_t kMaxEventLimit = 10000;

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percentDecode(std::string_view text) {
  std::string decoded;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      decoded += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 &&
               hexValue(text[i + 2]) >= 0) {
      decoded += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
      i += 2;
    } else {
      decoded += text[i];
    }
  }
  return decoded;
}

long long unixSeconds(SystemTime time) {
  return std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
}

void appendField(std::string& out, std::string_view name, std::string_view value) {
  if (out.back() != '{') out += ',';
  appendJSONString(out, name);
  out += ':';
  appendJSONString(out, value);
}

void appendNumber(std::string& out, std::string_view name, long long value) {
  if (out.back() != '{') out += ',';
  appendJSONString(out, name);
  out += ':';
  out += std::to_string(value);
}

HTTPAnswer json(std::string body) {
  return {200, "application/json", std::move(body), {}};
}

HTTPAnswer plain(unsigned status, std::string_view text) {
  return {status, "text/plain; charset=utf-8", std::string(text) + "\n", {}};
}

// The cursor of the instance a page ended at: the account's length, a colon, the account and the
// instance ID, so that neither needs a separator it might itself hold.
std::string cursorOf(const InstanceKey& key) {
  return std::to_string(key.first.size()) + ":" + key.first + key.second;
}

std::optional<InstanceKey> keyOfCursor(std::string_view cursor) {
  const std::size_t colon = cursor.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::size_t length = 0;
  const auto [end, failed] = std::from_chars(cursor.data(), cursor.data() + colon, length);
  if (failed != std::errc() || end != cursor.data() + colon || length > cursor.size() - colon - 1) {
    return std::nullopt;
  }
  const std::string_view rest = cursor.substr(colon + 1);
  return InstanceKey{std::string(rest.substr(0, length)), std::string(rest.substr(length))};
}

// A "limit" of 1 to `most`, `fallback` when not given; nothing when it is not a number in range.
std::optional<std::size_t> limitOf(const std::map<std::string, std::string>& query,
                                   std::size_t fallback, std::size_t most) {
  const auto given = query.find("limit");
  if (given == query.end()) return fallback;
  const std::string& text = given->second;
  std::size_t limit = 0;
  const auto [end, failed] = std::from_chars(text.data(), text.data() + text.size(), limit);
  if (failed != std::errc() || end != text.data() + text.size() || limit == 0 || limit > most) {
    return std::nullopt;
  }
  return limit;
}

HTTPAnswer instancesAnswer(const ReceiverState& context,
                           const std::map<std::string, std::string>& query) {
  std::optional<InstanceState> state;
  if (const auto named = query.find("state"); named != query.end() && !named->second.empty()) {
    state = stateNamed(named->second);
    if (!state) return plain(400, "state must be reporting, stale or gone");
  }
  const std::optional<std::size_t> limit = limitOf(query, kDefaultInstanceLimit, kMaxInstanceLimit);
  if (!limit) return plain(400, "limit must be 1 to " + std::to_string(kMaxInstanceLimit));
  std::optional<InstanceKey> after;
  if (const auto given = query.find("after"); given != query.end()) {
    after = keyOfCursor(given->second);
    if (!after) return plain(400, "after must be the next of an earlier page");
  }
  const auto account = query.find("account");
  const Moment now = context.now();
  // One more than asked: whether another page follows.
  std::vector<Fleet::Listed> listed = context.fleet.page(
      now, account == query.end() ? std::string_view() : account->second, state, after, *limit + 1);
  std::optional<std::string> next;
  if (listed.size() > *limit) {
    listed.pop_back();
    next = cursorOf(listed.back().key);
  }
  std::string out = "{\"instances\":[";
  bool first = true;
  for (const Fleet::Listed& entry : listed) {
    if (!first) out += ',';
    first = false;
    const InstanceRecord& record = entry.record;
    out += '{';
    appendField(out, "account_id", record.report.AccountID);
    appendField(out, "instance_id", record.report.InstanceID);
    appendField(out, "instance_type", record.report.InstanceType);
    appendField(out, "region", record.report.Region);
    appendField(out, "public_ipv4", record.report.IPv4);
    appendField(out, "user_id", record.report.UserID);
    appendField(out, "peer", record.peer);
    appendNumber(out, "first_seen", unixSeconds(record.firstSeen));
    appendNumber(out, "last_seen", unixSeconds(record.lastSeen));
    appendNumber(out, "reports", static_cast<long long>(record.reports));
    appendField(out, "state", stateName(entry.state));
    out += '}';
  }
  // Beside the list: the time the states were worked out at and the counts of the whole fleet,
  // so that a page shows "12 s ago" without trusting the browser's clock.
  const StateCounts counts = context.fleet.counts(now);
  out += ']';
  appendNumber(out, "now", unixSeconds(now.wall));
  out += ",\"counts\":{";
  appendNumber(out, "reporting", static_cast<long long>(counts.reporting));
  appendNumber(out, "stale", static_cast<long long>(counts.stale));
  appendNumber(out, "gone", static_cast<long long>(counts.gone));
  out += '}';
  if (next) appendField(out, "next", *next);
  out += '}';
  return json(std::move(out));
}

HTTPAnswer eventsAnswer(const ReceiverState& context,
                        const std::map<std::string, std::string>& query) {
  const std::optional<std::size_t> limit = limitOf(query, kDefaultEventLimit, kMaxEventLimit);
  if (!limit) return plain(400, "limit must be 1 to " + std::to_string(kMaxEventLimit));
  std::uint64_t before = 0;
  if (const auto given = query.find("before"); given != query.end()) {
    const std::string& text = given->second;
    const auto [end, failed] = std::from_chars(text.data(), text.data() + text.size(), before);
    if (failed != std::errc() || end != text.data() + text.size() || before == 0) {
      return plain(400, "before must be an event id");
    }
  }
  const auto account = query.find("account");
  // One more than asked: whether older events follow.
  std::vector<FleetEvent> events = context.fleet.events(
      *limit + 1, account == query.end() ? std::string_view() : account->second, before);
  std::optional<std::uint64_t> next;
  if (events.size() > *limit) {
    events.pop_back();
    next = events.back().id;
  }
  std::string out = "{\"events\":[";
  bool first = true;
  for (const FleetEvent& event : events) {
    if (!first) out += ',';
    first = false;
    out += '{';
    appendNumber(out, "id", static_cast<long long>(event.id));
    appendNumber(out, "time", unixSeconds(event.time));
    appendField(out, "account_id", event.accountID);
    appendField(out, "instance_id", event.instanceID);
    appendField(out, "kind", eventKindName(event.kind));
    appendField(out, "before", event.before);
    appendField(out, "after", event.after);
    out += '}';
  }
  out += ']';
  if (next) appendNumber(out, "next", static_cast<long long>(*next));
  out += '}';
  return json(std::move(out));
}

}  // namespace

std::map<std::string, std::string> parseQuery(std::string_view target) {
  std::map<std::string, std::string> query;
  const std::size_t question = target.find('?');
  if (question == std::string_view::npos) return query;
  std::string_view rest = target.substr(question + 1);
  while (!rest.empty()) {
    const std::size_t amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    const std::size_t equals = pair.find('=');
    const std::string name = percentDecode(pair.substr(0, equals));
    const std::string value =
        equals == std::string_view::npos ? std::string() : percentDecode(pair.substr(equals + 1));
    query.emplace(name, value);
  }
  return query;
}

HTTPAnswer loginRequired() {
  HTTPAnswer answer = plain(401, "Unauthorized");
  answer.headers["WWW-Authenticate"] = "Basic realm=\"nimbrel-receiver\", charset=\"UTF-8\"";
  answer.headers["Cache-Control"] = "no-store";
  answer.headers["X-Content-Type-Options"] = "nosniff";
  return answer;
}

HTTPAnswer answerRequest(const ReceiverState& context, std::string_view method,
                         std::string_view target, const std::stop_token& stop) {
  const std::string_view path = target.substr(0, target.find('?'));
  if (path == context.options.path) return plain(400, "Bad Request: WebSocket upgrades only");
  if (method != "GET" && method != "HEAD") {
    HTTPAnswer answer = plain(405, "Method Not Allowed");
    answer.headers["Allow"] = "GET, HEAD";
    return answer;
  }
  HTTPAnswer answer;
  if (path == "/") {
    answer = {200, "text/html; charset=utf-8", fleetPage(), {}};
    answer.headers["Content-Security-Policy"] = fleetPageSecurityPolicy();
  } else if (path == "/api/instances") {
    answer = instancesAnswer(context, parseQuery(target));
  } else if (path == "/api/events") {
    answer = eventsAnswer(context, parseQuery(target));
  } else if (path == "/metrics") {
    answer = {200,
              "text/plain; version=0.0.4; charset=utf-8",
              renderMetrics(context.metrics, context.fleet, context.now(), stop),
              {}};
  } else if (path == "/healthz") {
    // Still 200: the receiver takes reports and serves what it holds while its store is down.
    answer = plain(200, context.metrics.storeDown()
                            ? "ok; store down: changes held in memory until it can be written"
                            : "ok");
  } else {
    answer = plain(404, "Not Found");
  }
  answer.headers["Cache-Control"] = "no-store";
  answer.headers["X-Content-Type-Options"] = "nosniff";
  return answer;
}

}  // namespace nimbrel::receiver
