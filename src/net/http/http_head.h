#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace nimbrel {

// The rules of an HTTP/1.1 head, kept once for every client and server of ours: the status line,
// header names and values, and a head's fields.

// The code of a response's status line ("HTTP/1.1 404 Not Found", with or without its line
// ending, gives 404): "HTTP/1." and one digit, one blank, exactly three digits, then a blank or the
// end of the line; 0 for anything else, which every caller treats as a malformed answer.
int statusLineCode(std::string_view statusLine);

// Whether `name` may stand as a header name: one or more token characters.
bool isValidHeaderName(std::string_view name);

// Whether `value` may stand as a header value. Control characters other than tab (DEL included)
// would let a value end the header line early and inject a header or a request of its own.
bool isValidHeaderValue(std::string_view value);

// The items of a header value's list separated by `separator` outside double quotes.
std::vector<std::string_view> splitOutsideQuotes(std::string_view text, char separator);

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

// The status code of a response's start line (statusLineCode), or nothing when it is malformed.
std::optional<int> responseStatus(const HTTPHead& response);

}  // namespace nimbrel
