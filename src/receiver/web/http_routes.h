#pragma once

#include <map>
#include <stop_token>
#include <string>
#include <string_view>

#include "receiver/config/receiver_state.h"
#include "receiver/config/web_paths.h"

namespace nimbrel::receiver {

// One answer to an HTTP request, before it goes on the wire.
struct HTTPAnswer {
  unsigned status = 200;
  std::string contentType = "text/plain; charset=utf-8";
  std::string body;
  std::map<std::string, std::string> headers;  // besides Content-Type and Content-Length
};

// The query of a request target ("/api/instances?account=a&state=stale") as names and values,
// percent-decoding and '+' undone; a name given twice keeps its first value.
std::map<std::string, std::string> parseQuery(std::string_view target);

// Answers the HTTP side of the receiver: "/" the fleet page, "/api/instances" (filters account
// and state, a page of `limit` from `after`), "/api/events" (filters account, a page of `limit`
// older than `before`), "/metrics", "/healthz". A page that is not the last names the cursor of
// the next one as "next". GET and HEAD only; the WebSocket path is only for upgrades. A long build
// gives up when `stop` is asked (its answer is then of no use).
HTTPAnswer answerRequest(const ReceiverState& context, std::string_view method,
                         std::string_view target, const std::stop_token& stop = {});

// The answer to a request for the page, the API or the metrics without a listed user and
// password: 401 with the Basic challenge of the realm "nimbrel-receiver".
HTTPAnswer loginRequired();

}  // namespace nimbrel::receiver
