#include "receiver/web/http_routes.h"

#include <algorithm>
#include <memory>

#include "base/text.h"
#include "receiver/web/api_query.h"
#include "receiver/web/csv_writer.h"
#include "receiver/web/fleet_page.h"
#include "receiver/web/metrics_text.h"

namespace nimbrel::receiver {
namespace {

// The values of each of the summary's lists, the most numerous first: enough for every account,
// region and type a real fleet has, and a bound on the answer when reports name many.
constexpr std::size_t kMaxSummaryValues = 100;
// Rows of CSV built at a time: a chunk of a few hundred kilobytes, however long the listing.
constexpr std::size_t kCSVChunkRows = 1000;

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
  return {200, "application/json", std::move(body), {}, {}};
}

void appendInstance(std::string& out, const Fleet::Listed& entry, std::chrono::seconds staleAfter) {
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
  if (const auto since = downSince(record, entry.state, staleAfter)) {
    appendNumber(out, "down_since", unixSeconds(*since));
  }
  out += '}';
}

void appendTally(std::string& out, const StateTally& tally) {
  appendNumber(out, "reporting", static_cast<long long>(tally.reporting));
  appendNumber(out, "stale", static_cast<long long>(tally.stale));
  appendNumber(out, "gone", static_cast<long long>(tally.gone));
}

// One of the summary's lists: [{"name":..,"reporting":..,"stale":..,"gone":..}], the most
// numerous first, at most kMaxSummaryValues.
void appendTallies(std::string& out, std::string_view name,
                   const std::map<std::string, StateTally>& tallies) {
  std::vector<const std::pair<const std::string, StateTally>*> order;
  order.reserve(tallies.size());
  for (const auto& entry : tallies) order.push_back(&entry);
  const auto total = [](const StateTally& t) { return t.reporting + t.stale + t.gone; };
  const std::size_t kept = std::min(order.size(), kMaxSummaryValues);
  std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(kept), order.end(),
                    [&total](const auto* a, const auto* b) {
                      return total(a->second) != total(b->second)
                                 ? total(a->second) > total(b->second)
                                 : a->first < b->first;
                    });
  if (out.back() != '{') out += ',';
  appendJSONString(out, name);
  out += ":[";
  for (std::size_t i = 0; i < kept; ++i) {
    if (i != 0) out += ',';
    out += '{';
    appendField(out, "name", order[i]->first);
    appendTally(out, order[i]->second);
    out += '}';
  }
  out += ']';
}

std::string csvTime(SystemTime time) {
  return std::to_string(unixSeconds(time));
}

// The instances `query` takes, as CSV in the order by account and ID, kCSVChunkRows at a time:
// the fleet lock is held for one chunk, and no more than a chunk is built at once.
ChunkSource instancesCSV(const ReceiverState& context, InstancesQuery query) {
  auto after = std::make_shared<std::optional<InstanceKey>>();
  auto started = std::make_shared<bool>(false);
  return [&context, query = std::move(query), after,
          started](const std::stop_token& stop) -> std::optional<std::string> {
    std::string out;
    if (!*started) {
      *started = true;
      appendCSVRow(
          out, {"account_id", "instance_id", "instance_type", "region", "public_ipv4", "user_id",
                "peer", "first_seen", "last_seen", "reports", "state", "down_since"});
    } else if (!after->has_value() || stop.stop_requested()) {
      return std::nullopt;
    }
    const std::vector<Fleet::Listed> listed =
        context.fleet.page(context.now(), query.filter, *after, kCSVChunkRows);
    for (const Fleet::Listed& entry : listed) {
      const InstanceRecord& record = entry.record;
      const auto since = downSince(record, entry.state, context.fleet.settings().staleAfter);
      appendCSVRow(
          out, {record.report.AccountID, record.report.InstanceID, record.report.InstanceType,
                record.report.Region, record.report.IPv4, record.report.UserID, record.peer,
                csvTime(record.firstSeen), csvTime(record.lastSeen), std::to_string(record.reports),
                stateName(entry.state), since ? csvTime(*since) : std::string()});
    }
    if (listed.size() < kCSVChunkRows) {
      after->reset();
    } else {
      *after = listed.back().key;
    }
    return out;
  };
}

// The events `query` takes, newest first, as CSV, kCSVChunkRows at a time.
ChunkSource eventsCSV(const ReceiverState& context, EventsQuery query, AccountScope scope) {
  auto before = std::make_shared<std::optional<std::uint64_t>>();
  auto started = std::make_shared<bool>(false);
  return [&context, query = std::move(query), scope = std::move(scope), before,
          started](const std::stop_token& stop) -> std::optional<std::string> {
    std::string out;
    if (!*started) {
      *started = true;
      *before = query.before;
      appendCSVRow(out, {"id", "time", "account_id", "instance_id", "kind", "before", "after"});
    } else if (!before->has_value() || stop.stop_requested()) {
      return std::nullopt;
    }
    const std::vector<FleetEvent> events =
        context.fleet.events(kCSVChunkRows, scope, query.account, query.instance, **before);
    for (const FleetEvent& event : events) {
      appendCSVRow(out, {std::to_string(event.id), csvTime(event.time), event.accountID,
                         event.instanceID, eventKindName(event.kind), event.before, event.after});
    }
    if (events.size() < kCSVChunkRows) {
      before->reset();
    } else {
      *before = events.back().id;
    }
    return out;
  };
}

HTTPAnswer csvAnswer(std::string_view fileName, ChunkSource chunks) {
  HTTPAnswer answer{200, "text/csv; charset=utf-8", {}, {}, {}};
  answer.headers["Content-Disposition"] = "attachment; filename=\"" + std::string(fileName) + "\"";
  answer.chunks = std::move(chunks);
  return answer;
}

HTTPAnswer instancesAnswer(const ReceiverState& context,
                           const std::map<std::string, std::string>& query,
                           const AccountScope& scope) {
  Result<InstancesQuery> parsed = parseInstancesQuery(query);
  if (!parsed.ok()) return plainAnswer(400, parsed.error().message);
  InstancesQuery asked = std::move(parsed).value();
  asked.filter.scope = scope;
  if (asked.format == AnswerFormat::kCSV) {
    if (asked.order != InstanceOrder::kAccount || asked.descending || asked.offset != 0 ||
        asked.after) {
      return plainAnswer(400,
                         "format=csv lists every instance by account_id: no sort, offset or after");
    }
    return csvAnswer("nimbrel-instances.csv", instancesCSV(context, std::move(asked)));
  }
  const Moment now = context.now();
  const std::chrono::seconds staleAfter = context.fleet.settings().staleAfter;
  // The fleet's order pages by cursor; any other by offset, the keys sorted outside the lock.
  const bool byCursor =
      asked.order == InstanceOrder::kAccount && !asked.descending && asked.offset == 0;
  std::vector<Fleet::Listed> listed;
  std::optional<std::string> next;
  std::size_t matching = 0;
  if (byCursor) {
    // One more than asked: whether another page follows.
    listed = context.fleet.page(now, asked.filter, asked.after, asked.limit + 1);
    if (listed.size() > asked.limit) {
      listed.pop_back();
      next = cursorOf(listed.back().key);
    }
    matching = context.fleet.count(now, asked.filter);
  } else {
    Fleet::SortedPage page = context.fleet.sortedPage(now, asked.filter, asked.order,
                                                      asked.descending, asked.offset, asked.limit);
    listed = std::move(page.instances);
    matching = page.matching;
  }
  const FleetSummary summary = context.fleet.summary(now, asked.filter.scope);
  std::string out = "{\"instances\":[";
  bool first = true;
  for (const Fleet::Listed& entry : listed) {
    if (!first) out += ',';
    first = false;
    appendInstance(out, entry, staleAfter);
  }
  // Beside the list: the time the states were worked out at and the counts of the whole fleet
  // the viewer may see, so that a page shows "12 s ago" without trusting the browser's clock.
  out += ']';
  appendNumber(out, "now", unixSeconds(now.wall));
  appendNumber(out, "total", static_cast<long long>(matching));
  appendNumber(out, "offset", static_cast<long long>(asked.offset));
  out += ",\"counts\":{";
  appendTally(out, summary.all);
  out += "},\"summary\":{";
  appendTallies(out, "account", summary.byAccount);
  appendTallies(out, "region", summary.byRegion);
  appendTallies(out, "type", summary.byType);
  out += '}';
  if (next) appendField(out, "next", *next);
  if (const std::size_t following = asked.offset + asked.limit; !byCursor && following < matching) {
    appendNumber(out, "next_offset", static_cast<long long>(following));
  }
  out += '}';
  return json(std::move(out));
}

// The fleet's counts by state sampled over the last day, oldest first, each [time, reporting,
// stale, gone]: what the page's chart draws.
HTTPAnswer historyAnswer(const ReceiverState& context,
                         const std::map<std::string, std::string>& query,
                         const AccountScope& scope) {
  if (!query.empty()) return plainAnswer(400, "/api/history takes no query parameter");
  std::string out = "{";
  appendNumber(out, "period",
               std::chrono::duration_cast<std::chrono::seconds>(StateSamples::kPeriod).count());
  out += ",\"samples\":[";
  if (context.samples != nullptr) {
    bool first = true;
    for (const StateSamples::Point& point : context.samples->points(scope)) {
      if (!first) out += ',';
      first = false;
      out += '[' + std::to_string(unixSeconds(point.time)) + ',' +
             std::to_string(point.counts.reporting) + ',' + std::to_string(point.counts.stale) +
             ',' + std::to_string(point.counts.gone) + ']';
    }
  }
  out += "]}";
  return json(std::move(out));
}

HTTPAnswer eventsAnswer(const ReceiverState& context,
                        const std::map<std::string, std::string>& query,
                        const AccountScope& scope) {
  Result<EventsQuery> parsed = parseEventsQuery(query);
  if (!parsed.ok()) return plainAnswer(400, parsed.error().message);
  EventsQuery asked = std::move(parsed).value();
  if (asked.format == AnswerFormat::kCSV) {
    return csvAnswer("nimbrel-events.csv", eventsCSV(context, std::move(asked), scope));
  }
  // One more than asked: whether older events follow.
  std::vector<FleetEvent> events =
      context.fleet.events(asked.limit + 1, scope, asked.account, asked.instance, asked.before);
  std::optional<std::uint64_t> next;
  if (events.size() > asked.limit) {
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
  HTTPAnswer answer = plainAnswer(401, "Unauthorized");
  answer.headers["WWW-Authenticate"] = "Basic realm=\"nimbrel-receiver\", charset=\"UTF-8\"";
  answer.headers["Cache-Control"] = "no-store";
  answer.headers["X-Content-Type-Options"] = "nosniff";
  return answer;
}

HTTPAnswer plainAnswer(unsigned status, std::string_view text) {
  return {status, "text/plain; charset=utf-8", std::string(text) + "\n", {}, {}};
}

HTTPAnswer answerRequest(const ReceiverState& context, std::string_view method,
                         std::string_view target, const std::stop_token& stop,
                         const AccountScope& scope) {
  const std::string_view path = target.substr(0, target.find('?'));
  if (path == context.options.path) return plainAnswer(400, "Bad Request: WebSocket upgrades only");
  if (method != "GET" && method != "HEAD") {
    HTTPAnswer answer = plainAnswer(405, "Method Not Allowed");
    answer.headers["Allow"] = "GET, HEAD";
    return answer;
  }
  HTTPAnswer answer;
  if (path == "/") {
    answer = {200, "text/html; charset=utf-8", fleetPage(), {}, {}};
    answer.headers["Content-Security-Policy"] = fleetPageSecurityPolicy();
  } else if (path == "/api/instances") {
    answer = instancesAnswer(context, parseQuery(target), scope);
  } else if (path == "/api/events") {
    answer = eventsAnswer(context, parseQuery(target), scope);
  } else if (path == "/api/history") {
    answer = historyAnswer(context, parseQuery(target), scope);
  } else if (path == "/metrics" && !scope.all) {
    // The metrics name every account's instances: a viewer limited to accounts reads the API.
    answer = plainAnswer(403, "Forbidden: the metrics show every account (-web-accounts)");
  } else if (path == "/metrics") {
    answer = {200,
              "text/plain; version=0.0.4; charset=utf-8",
              renderMetrics(context.metrics, context.fleet, context.now(), stop),
              {},
              {}};
  } else if (path == "/healthz") {
    // Still 200: the receiver takes reports and serves what it holds while its store is down.
    answer = plainAnswer(200, context.metrics.storeDown()
                                  ? "ok; store down: changes held in memory until it can be written"
                                  : "ok");
  } else {
    answer = plainAnswer(404, "Not Found");
  }
  answer.headers["Cache-Control"] = "no-store";
  answer.headers["X-Content-Type-Options"] = "nosniff";
  return answer;
}

}  // namespace nimbrel::receiver
