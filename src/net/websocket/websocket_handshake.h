#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/url.h"
#include "net/http/http_head.h"

namespace nimbrel {

// One entry of a Sec-WebSocket-Extensions list: its name and parameters (value empty when absent).
struct WebSocketExtension {
  std::string name;
  std::vector<std::pair<std::string, std::string>> parameters;
  bool hasParameter(std::string_view parameter) const;
};
std::vector<WebSocketExtension> parseExtensions(const HTTPHead& head);

// The Sec-WebSocket-Accept value for a key: base64 of the SHA-1 of the key and the RFC 6455 GUID.
std::string webSocketAcceptKey(std::string_view key);

// The upgrade request for `url`: request line with path and query, then exactly Host (as written),
// User-Agent, Connection, Sec-WebSocket-Key, Sec-WebSocket-Version and Upgrade. A header value
// holding a control character is refused before anything is sent.
Result<std::string> upgradeRequest(const URL& url, std::string_view key,
                                   std::string_view userAgent);

// What the server's answer settled.
struct UpgradeOutcome {
  bool compress = false;  // permessage-deflate without context takeover on either side
};

// Checks the answer to an upgrade request with `key`: status 101, the Upgrade and Connection
// tokens and the accept value, else "websocket: bad handshake"; a permessage-deflate answer must
// name both no-context-takeover parameters, else "websocket: invalid compression negotiation".
Result<UpgradeOutcome> validateUpgradeResponse(const HTTPHead& response, std::string_view key);

}  // namespace nimbrel
