#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.h"
#include "platform/url.h"

namespace nimbrel {

// The head of an HTTP/1.1 message: the start line and the header fields in arrival order.
struct HTTPHead {
  std::string startLine;
  std::vector<std::pair<std::string, std::string>> headers;  // value trimmed of blanks and tabs

  // The first value of the field `name` (any case), or nothing.
  std::optional<std::string> value(std::string_view name) const;
  // Whether any field `name` holds `token` in its comma-separated list, compared in any case.
  bool containsToken(std::string_view name, std::string_view token) const;
};

// Parses the head of a message, the text up to (without) the blank line that ends it; its lines
// end in CRLF or in a bare LF.
Result<HTTPHead> parseHTTPHead(std::string_view text);

// The status code of a response's start line ("HTTP/1.1 101 Switching Protocols"), or nothing.
std::optional<int> responseStatus(const HTTPHead& response);

// One entry of a Sec-WebSocket-Extensions list: its name and parameters (value empty when absent).
struct WebSocketExtension {
  std::string name;
  std::vector<std::pair<std::string, std::string>> parameters;
  bool hasParameter(std::string_view parameter) const;
};
std::vector<WebSocketExtension> parseExtensions(const HTTPHead& head);

std::string base64Encode(std::string_view bytes);
std::optional<std::string> base64Decode(std::string_view text);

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
