#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/environment.h"
#include "platform/result.h"

namespace nimbrel {

// A proxy named by the standard proxy variables.
struct ProxyURL {
  std::string scheme;  // lower-case: "http", "https", "socks5", ... ("http" when none was written)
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
// ::1) are never proxied. A variable without a scheme is taken as http. Returns no proxy for a
// direct connection, or an error for a proxy variable that does not parse.
Result<std::optional<ProxyURL>> selectProxy(bool secure, std::string_view host,
                                            std::string_view port, const Environment& environment);

// "scheme://host:port" for libcurl's CURLOPT_PROXY, without the credentials (hand those over with
// CURLOPT_PROXYUSERNAME and CURLOPT_PROXYPASSWORD, so that no text needs escaping). `scheme`
// replaces the proxy's own where the caller maps it (socks5 to socks5h, so the proxy resolves the
// name). IPv6 hosts get their brackets back.
std::string curlProxyAddress(const ProxyURL& proxy, std::string_view scheme);

}  // namespace nimbrel
