#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/environment.h"
#include "base/result.h"

namespace nimbrel {

// A proxy named by the standard proxy variables.
struct ProxyURL {
  std::string scheme;  // lower-case, as written ("http" when none was); applyProxy says which serve
  std::string host;    // without brackets for IPv6
  std::string port;    // empty when the variable gives none
  std::string user;    // percent-decoded
  std::string password;  // percent-decoded
  bool hasPassword = false;
};

// The proxy for a request to `host` (no brackets) and `port` with the semantics of the standard
// variables: HTTPS_PROXY/https_proxy when `secure` (https, wss), else HTTP_PROXY/http_proxy (the
// upper-case name first; an empty variable counts as unset); NO_PROXY/no_proxy excludes hosts
// ("*", host names matching themselves and their subdomains, a leading dot only subdomains, IP
// addresses, CIDR ranges, each with an optional port); loopback hosts (localhost, 127.0.0.0/8,
// ::1) are never proxied. A variable is parsed as a URL; one without "://" is taken as an http
// proxy ("127.0.0.1:3128"). Returns no proxy for a direct connection, or an error for a proxy
// variable that does not parse (its password masked, as the error reaches the log).
Result<std::optional<ProxyURL>> selectProxy(bool secure, std::string_view host,
                                            std::string_view port, const Environment& environment);

}  // namespace nimbrel
