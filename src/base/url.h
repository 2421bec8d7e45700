#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace nimbrel {

// A parsed URL in the generic RFC 3986 form "scheme://userinfo@host:port/path?query#fragment".
// Texts are kept as written (percent escapes included) except the scheme, which is lower-cased,
// and the user and password, which are decoded.
struct URL {
  std::string scheme;  // lower-case; empty for a relative reference
  bool hasUserInfo = false;
  std::string user;      // decoded
  std::string password;  // decoded
  bool hasPassword = false;
  bool hasAuthority = false;  // "//" followed
  std::string host;           // as written, with the port and IPv6 brackets: "[::1]:8080"
  std::string path;           // as written: "/ws", "" when absent
  bool hasQuery = false;
  std::string rawQuery;  // without the '?'
  bool hasFragment = false;
  std::string fragment;  // without the '#'

  // The host without brackets and port, percent escapes decoded: "::1", "example.com".
  std::string hostname() const;
  // The port as written, empty when there is none.
  std::string port() const;
  // The path with the characters that may not appear in a request line escaped; "/" stays "/".
  std::string escapedPath() const;
  // "path?query" as it goes on an HTTP request line; "/" for an empty path. Never the fragment.
  std::string requestURI() const;
  // The URL written back as text; parsing it again gives the same URL.
  std::string toString() const;
};

// Parses `text` strictly: a control character anywhere (bytes below 0x20 and 0x7F), an invalid
// percent escape, an unclosed IPv6 bracket or a port that is not all digits fails, with a text
// such as `parse "ws://[::1": missing ']' in host`.
Result<URL> parseURL(std::string_view text);

// As parseURL, but a failure is the reason alone ("missing ']' in host"), for a caller that names
// the text in words of its own.
Result<URL> parseURLWithoutContext(std::string_view text);

// The URL as it may be shown in a log line or an error: a password in the user information
// becomes "xxxxx", the user stays. Also masks an authority written without a scheme
// ("user:secret@host/ws"), and works on text that does not parse.
std::string maskURLPassword(std::string_view url);

}  // namespace nimbrel
