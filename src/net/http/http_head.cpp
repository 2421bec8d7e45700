#include "net/http/http_head.h"

#include <algorithm>

#include "base/text.h"

namespace nimbrel {

int statusLineCode(std::string_view statusLine) {
  while (statusLine.ends_with('\n') || statusLine.ends_with('\r')) statusLine.remove_suffix(1);
  const auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  if (!statusLine.starts_with("HTTP/1.") || statusLine.size() < 12 || !isDigit(statusLine[7]) ||
      statusLine[8] != ' ') {
    return 0;
  }
  const std::string_view code = statusLine.substr(9, 3);
  if (!std::all_of(code.begin(), code.end(), isDigit)) return 0;
  if (statusLine.size() > 12 && statusLine[12] != ' ') return 0;
  return (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
}

bool isValidHeaderName(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return isTokenCharacter(static_cast<unsigned char>(c));
  });
}

bool isValidHeaderValue(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return (b < 0x20 && b != '\t') || b == 0x7F;
  });
}

std::vector<std::string_view> splitOutsideQuotes(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  bool quoted = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '"') quoted = !quoted;
    if (text[i] == '\\' && quoted) ++i;
    if (!quoted && text[i] == separator) {
      parts.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  parts.push_back(text.substr(start));
  return parts;
}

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
      if (line.empty()) return Error{"malformed HTTP start line", ErrorKind::kMalformed};
      head.startLine = std::string(line);
      first = false;
      continue;
    }
    const std::size_t colon = line.find(':');
    const std::string_view name = line.substr(0, colon);
    if (colon == std::string_view::npos || !isValidHeaderName(name)) {
      return Error{"malformed HTTP header line " + quote(line), ErrorKind::kMalformed};
    }
    head.headers.emplace_back(std::string(name), std::string(trimBlanks(line.substr(colon + 1))));
  }
  return head;
}

std::optional<int> responseStatus(const HTTPHead& response) {
  const int code = statusLineCode(response.startLine);
  if (code == 0) return std::nullopt;
  return code;
}

}  // namespace nimbrel
