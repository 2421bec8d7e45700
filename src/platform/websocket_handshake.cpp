/*
 * Builds the text of a WebSocket upgrade request and judges the server's answer, without touching
 * a socket. A dial encodes a random nonce with base64Encode, sends what upgradeRequest makes of
 * it, runs the answer through parseHTTPHead and hands the result to validateUpgradeResponse with
 * the same key. Header and extension names are compared without regard to case, and list values
 * are split only outside quoted strings. No state is kept between calls.
 */
#include "platform/websocket_handshake.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>

#include "platform/text.h"

namespace nimbrel {
namespace {

// Fixed by the WebSocket protocol: the server appends the same text to the key, so changing one
// character makes every handshake fail.
constexpr std::string_view kWebSocketGUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// Splits on `separator` outside double quotes.
std::vector<std::string_view> splitOutsideQuotes(std::string_view text, char separator) {
  // The parts are views into `text`, which must outlive them. There is at least one part, even for
  // empty text, so parseExtensions may read parts[0] unchecked.
  std::vector<std::string_view> parts;
  bool quoted = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '"') quoted = !quoted;
    // Steps over an escaped character, so \" does not end the quoted string. When the backslash is
    // the last character, i reaches the end, but `quoted` is still true and keeps the next line
    // from reading text[i].
    if (text[i] == '\\' && quoted) ++i;
    if (!quoted && text[i] == separator) {
      parts.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  parts.push_back(text.substr(start));
  return parts;
}

std::string unquote(std::string_view value) {
  if (value.size() < 2 || value.front() != '"' || value.back() != '"') return std::string(value);
  std::string plain;
  for (std::size_t i = 1; i + 1 < value.size(); ++i) {
    // A backslash right before the closing quote has nothing to escape and is kept as it is.
    if (value[i] == '\\' && i + 2 < value.size()) ++i;
    plain.push_back(value[i]);
  }
  return plain;
}

// A CR or LF in a value would end its line and start another header. Taking unsigned char keeps
// bytes from 0x80 up from comparing as negative.
bool holdsControlCharacter(std::string_view value) {
  return std::any_of(value.begin(), value.end(),
                     [](unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; });
}

}  // namespace

// The first field of that name wins; containsToken, in contrast, looks through repeated fields
// too.
std::optional<std::string> HTTPHead::value(std::string_view name) const {
  for (const auto& [fieldName, fieldValue] : headers) {
    if (equalsIgnoringCase(fieldName, name)) return fieldValue;
  }
  return std::nullopt;
}

bool HTTPHead::containsToken(std::string_view name, std::string_view token) const {
  for (const auto& [fieldName, fieldValue] : headers) {
    if (!equalsIgnoringCase(fieldName, name)) continue;
    for (std::string_view item : splitOutsideQuotes(fieldValue, ',')) {
      if (equalsIgnoringCase(trimBlanks(item), token)) return true;
    }
  }
  return false;
}

// The text must stop before the line break of its last line: a trailing LF or a blank line yields
// an empty line, which fails as a header without a colon.
Result<HTTPHead> parseHTTPHead(std::string_view text) {
  HTTPHead head;
  std::size_t lineStart = 0;
  bool first = true;
  while (lineStart <= text.size()) {
    // A line ends in CRLF or in a bare LF.
    std::size_t lineEnd = text.find('\n', lineStart);
    if (lineEnd == std::string_view::npos) lineEnd = text.size();
    std::string_view line = text.substr(lineStart, lineEnd - lineStart);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lineStart = lineEnd + 1;
    if (first) {
      if (line.empty()) return Error{"malformed HTTP start line"};
      head.startLine = std::string(line);
      first = false;
      continue;
    }
    const std::size_t colon = line.find(':');
    // Without a colon this is the whole line; the check below then refuses it before colon + 1 can
    // wrap around to 0.
    const std::string_view name = line.substr(0, colon);
    if (colon == std::string_view::npos || name.empty() ||
        !std::all_of(name.begin(), name.end(),
                     [](unsigned char c) { return isTokenCharacter(c); })) {
      return Error{"malformed HTTP header line " + quote(line)};
    }
    head.headers.emplace_back(std::string(name), std::string(trimBlanks(line.substr(colon + 1))));
  }
  return head;
}

std::optional<int> responseStatus(const HTTPHead& response) {
  const std::string_view line = response.startLine;
  // In "HTTP/1.1 101 Switching Protocols" the space is at index 8 and the code at 9 to 11. The
  // size test comes first so that line[8] exists.
  if (!line.starts_with("HTTP/1.") || line.size() < 12 || line[8] != ' ') return std::nullopt;
  const std::string_view code = line.substr(9, 3);
  if (!std::all_of(code.begin(), code.end(), [](unsigned char c) { return std::isdigit(c); })) {
    return std::nullopt;
  }
  // Refuses a longer number such as "1010", but accepts a line that ends right after the code.
  if (line.size() > 12 && line[12] != ' ') return std::nullopt;
  return std::stoi(std::string(code));
}

bool WebSocketExtension::hasParameter(std::string_view parameter) const {
  return std::any_of(parameters.begin(), parameters.end(),
                     [&](const auto& entry) { return equalsIgnoringCase(entry.first, parameter); });
}

// "permessage-deflate; server_max_window_bits=15; client_no_context_takeover" gives one extension
// with the parameters ("server_max_window_bits", "15") and ("client_no_context_takeover", "").
// Repeated header fields add to the same list, in order.
std::vector<WebSocketExtension> parseExtensions(const HTTPHead& head) {
  std::vector<WebSocketExtension> extensions;
  for (const auto& [fieldName, fieldValue] : head.headers) {
    if (!equalsIgnoringCase(fieldName, "Sec-WebSocket-Extensions")) continue;
    for (std::string_view item : splitOutsideQuotes(fieldValue, ',')) {
      std::vector<std::string_view> parts = splitOutsideQuotes(item, ';');
      WebSocketExtension extension;
      extension.name = std::string(trimBlanks(parts[0]));
      // A stray comma leaves an empty item, which is skipped rather than refused.
      if (extension.name.empty()) continue;
      for (std::size_t i = 1; i < parts.size(); ++i) {
        const std::string_view parameter = trimBlanks(parts[i]);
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

std::string base64Encode(std::string_view bytes) {
  // Four characters for every started group of three bytes: a 16-byte nonce takes 24, a 20-byte
  // SHA-1 digest 28. The NUL that EVP_EncodeBlock adds lands on the string's own terminator.
  std::string text(4 * ((bytes.size() + 2) / 3), '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                      reinterpret_cast<const unsigned char*>(bytes.data()),
                                      static_cast<int>(bytes.size()));
  text.resize(static_cast<std::size_t>(written));
  return text;
}

std::optional<std::string> base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string bytes(text.size() / 4 * 3, '\0');
  const int written = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                                      reinterpret_cast<const unsigned char*>(text.data()),
                                      static_cast<int>(text.size()));
  if (written < 0) return std::nullopt;
  // EVP_DecodeBlock keeps the zero bytes that the padding stands for.
  const std::size_t padding = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
  // "QQ==" decodes to 3 bytes, 2 of them padding, which leaves the single byte "A".
  bytes.resize(static_cast<std::size_t>(written) - padding);
  return bytes;
}

// The key is hashed in its base64 form, not decoded first.
std::string webSocketAcceptKey(std::string_view key) {
  const std::string input = std::string(key) + std::string(kWebSocketGUID);
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  return base64Encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

Result<std::string> upgradeRequest(const URL& url, std::string_view key,
                                   std::string_view userAgent) {
  const std::pair<std::string_view, std::string_view> headers[] = {
      {"Host", url.host},         {"User-Agent", userAgent},       {"Connection", "Upgrade"},
      {"Sec-WebSocket-Key", key}, {"Sec-WebSocket-Version", "13"}, {"Upgrade", "websocket"},
  };
  const std::string target = url.requestURI();
  // A space would split the request line into one field too many.
  if (holdsControlCharacter(target) || target.find(' ') != std::string::npos) {
    return Error{"websocket: invalid request target"};
  }
  std::string request = fmt::format("GET {} HTTP/1.1\r\n", target);
  for (const auto& [name, value] : headers) {
    if (holdsControlCharacter(value)) {
      return Error{"websocket: invalid header field value for " + quote(name)};
    }
    request += fmt::format("{}: {}\r\n", name, value);
  }
  return request + "\r\n";
}

Result<UpgradeOutcome> validateUpgradeResponse(const HTTPHead& response, std::string_view key) {
  // An unreadable status or an absent accept header is an empty optional, which equals no value,
  // so both fail here. The accept key is compared exactly, because case matters in base64.
  if (responseStatus(response) != 101 || !response.containsToken("Upgrade", "websocket") ||
      !response.containsToken("Connection", "upgrade") ||
      response.value("Sec-WebSocket-Accept") != webSocketAcceptKey(key)) {
    return Error{"websocket: bad handshake"};
  }
  UpgradeOutcome outcome;
  for (const WebSocketExtension& extension : parseExtensions(response)) {
    // The request offers no extension, so compression is turned on only by a server that names it
    // unasked. Other extensions are ignored.
    if (!equalsIgnoringCase(extension.name, "permessage-deflate")) continue;
    if (!extension.hasParameter("server_no_context_takeover") ||
        !extension.hasParameter("client_no_context_takeover")) {
      return Error{"websocket: invalid compression negotiation"};
    }
    outcome.compress = true;
    break;
  }
  return outcome;
}

}  // namespace nimbrel
