#pragma once

#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "receiver/config/receiver_state.h"
#include "receiver/config/web_paths.h"
#include "receiver/fleet/fleet_query.h"

namespace nimbrel::receiver {

// The body of an answer too long to build at once, a chunk at a time: each call gives the next
// chunk (nothing at the end). Called on the answer builders, one call at a time, each after the
// chunk before it was written, so that a slow reader holds one chunk; it ends early when `stop`
// is asked.
using ChunkSource = std::function<std::optional<std::string>(const std::stop_token& stop)>;

// One answer to an HTTP request, before it goes on the wire.
struct HTTPAnswer {
  unsigned status = 200;
  std::string contentType = "text/plain; charset=utf-8";
  std::string body;
  std::map<std::string, std::string> headers;  // besides Content-Type and Content-Length
  ChunkSource chunks;                          // when set, the body instead, sent chunked
};

// A short answer in plain text: `text` and a line feed.
HTTPAnswer plainAnswer(unsigned status, std::string_view text);

// The query of a request target ("/api/instances?account=a&state=stale") as names and values,
// percent-decoding and '+' undone; a name given twice keeps its first value.
std::map<std::string, std::string> parseQuery(std::string_view target);

// Answers the HTTP side of the receiver: "/" the fleet page, "/api/instances" (the parameters of
// parseInstancesQuery: filters, order, a page, JSON or CSV), "/api/events" (parseEventsQuery),
// "/metrics", "/healthz". A page that is not the last names the cursor of the next one as "next"
// (or "next_offset" in an order other than the fleet's). GET and HEAD only; the WebSocket path is
// only for upgrades. A long build gives up when `stop` is asked (its answer is then of no use).
// The viewer sees the accounts of `scope` only: another account's instances and events are
// answered as if they did not exist, and /metrics, which names every account, is refused.
HTTPAnswer answerRequest(const ReceiverState& context, std::string_view method,
                         std::string_view target, const std::stop_token& stop = {},
                         const AccountScope& scope = {});

// The answer to a request for the page, the API or the metrics without a listed user and
// password: 401 with the Basic challenge of the realm "nimbrel-receiver".
HTTPAnswer loginRequired();

}  // namespace nimbrel::receiver
