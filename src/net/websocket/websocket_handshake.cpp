/*
 * Builds the client's HTTP upgrade request and judges the server's answer to it. The same key must
 * go to upgradeRequest and then to validateUpgradeResponse, which recomputes the accept value from
 * it. The extension parser feeds that second step, where the only thing settled is whether
 * messages are compressed.
 */
#include "net/websocket/websocket_handshake.h"

#include <fmt/format.h>
#include <openssl/sha.h>

#include <algorithm>

#include "base/base64.h"
#include "base/text.h"

namespace nimbrel {
namespace {

constexpr std::string_view kWebSocketGUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// Strips the quotes and backslash escapes of a quoted string; text not quoted at both ends comes
// back unchanged.
std::string unquote(std::string_view value) {
  if (value.size() < 2 || value.front() != '"' || value.back() != '"') return std::string(value);
  std::string plain;
  for (std::size_t i = 1; i + 1 < value.size(); ++i) {
    // The bound keeps the closing quote from being taken as an escaped character: a backslash
    // right before it is copied as it is.
    if (value[i] == '\\' && i + 2 < value.size()) ++i;
    plain.push_back(value[i]);
  }
  return plain;
}

}  // namespace

bool WebSocketExtension::hasParameter(std::string_view parameter) const {
  return std::any_of(parameters.begin(), parameters.end(),
                     [&](const auto& entry) { return equalsIgnoringCase(entry.first, parameter); });
}

std::vector<WebSocketExtension> parseExtensions(const HTTPHead& head) {
  std::vector<WebSocketExtension> extensions;
  for (const auto& [fieldName, fieldValue] : head.headers) {
    // Repeated header fields add to one list, in the order they arrive.
    if (!equalsIgnoringCase(fieldName, "Sec-WebSocket-Extensions")) continue;
    // Splitting outside quotes keeps a comma or semicolon inside a quoted parameter value from
    // starting a new entry.
    for (std::string_view item : splitOutsideQuotes(fieldValue, ',')) {
      std::vector<std::string_view> parts = splitOutsideQuotes(item, ';');
      WebSocketExtension extension;
      extension.name = std::string(trimBlanks(parts[0]));
      // Skips the empty items that stray commas leave, as in "a,,b".
      if (extension.name.empty()) continue;
      for (std::size_t i = 1; i < parts.size(); ++i) {
        const std::string_view parameter = trimBlanks(parts[i]);
        // Without '=' this is npos, and substr(0, npos) takes the whole text as the name. So "x;
        // y=\"10\"" gives extension x with parameter y and value 10.
        const std::size_t equals = parameter.find('=');
        std::string name(trimBlanks(parameter.substr(0, equals)));
        std::string value = equals == std::string_view::npos
                                ? ""
                                : unquote(trimBlanks(parameter.substr(equals + 1)));
        extension.parameters.emplace_back(std::move(name), std::move(value));
      }
      extensions.push_back(std::move(extension));
    }
  }
  return extensions;
}

std::string webSocketAcceptKey(std::string_view key) {
  const std::string input = std::string(key) + std::string(kWebSocketGUID);
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  // Encodes the 20 raw digest bytes, not their hex text, which gives 28 characters.
  return base64Encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

Result<std::string> upgradeRequest(const URL& url, std::string_view key,
                                   std::string_view userAgent) {
  // The array order is the order on the wire.
  const std::pair<std::string_view, std::string_view> headers[] = {
      {"Host", url.host},         {"User-Agent", userAgent},       {"Connection", "Upgrade"},
      {"Sec-WebSocket-Key", key}, {"Sec-WebSocket-Version", "13"}, {"Upgrade", "websocket"},
  };
  const std::string target = url.requestURI();
  // A space would end the target early in the request line, so it is refused along with control
  // characters.
  if (!isValidHeaderValue(target) || target.find(' ') != std::string::npos) {
    return Error{"websocket: invalid request target", ErrorKind::kMalformed};
  }
  std::string request = fmt::format("GET {} HTTP/1.1\r\n", target);
  for (const auto& [name, value] : headers) {
    if (!isValidHeaderValue(value)) {
      return Error{"websocket: invalid header field value for " + quote(name),
                   ErrorKind::kMalformed};
    }
    request += fmt::format("{}: {}\r\n", name, value);
  }
  // The empty line ends the head; the request has no body.
  return request + "\r\n";
}

Result<UpgradeOutcome> validateUpgradeResponse(const HTTPHead& response, std::string_view key) {
  // The accept value is compared exactly, since case matters in base64.
  if (responseStatus(response) != 101 || !response.containsToken("Upgrade", "websocket") ||
      !response.containsToken("Connection", "upgrade") ||
      response.value("Sec-WebSocket-Accept") != webSocketAcceptKey(key)) {
    return Error{"websocket: bad handshake", ErrorKind::kMalformed};
  }
  UpgradeOutcome outcome;
  // RFC 6455 §4.1 has a client fail the connection when the server answers with an extension the
  // client did not ask for. This client offers none and departs from that on purpose: a server
  // that forces permessage-deflate gets what it asked for, every message compressed on its own
  // (so the report still arrives), and any other extension is ignored, since the client only
  // writes and no frame it sends depends on one.
  for (const WebSocketExtension& extension : parseExtensions(response)) {
    if (!equalsIgnoringCase(extension.name, "permessage-deflate")) continue;
    // Both are required because each message is compressed on its own, with no state carried over
    // in either direction.
    if (!extension.hasParameter("server_no_context_takeover") ||
        !extension.hasParameter("client_no_context_takeover")) {
      return Error{"websocket: invalid compression negotiation", ErrorKind::kMalformed};
    }
    outcome.compress = true;
    // The first permessage-deflate entry decides; later ones are not looked at.
    break;
  }
  return outcome;
}

}  // namespace nimbrel
