#pragma once

#include <curl/curl.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "net/http/proxy_selection.h"

namespace nimbrel {

// Hands the proxy chosen by selectProxy to a libcurl handle, the same way for every client, so
// that our selection is the only one that decides: CURLOPT_NOPROXY is always set, and with no
// proxy CURLOPT_PROXY is set empty, so libcurl never reads the proxy variables itself.
//
// Two kinds of proxy serve:
// - "http": an HTTP proxy (a CONNECT tunnel when the caller asks libcurl for one, or for https).
//   Credentials (Basic) go only when the variable holds both a user and a password: "user@proxy"
//   and ":password@proxy" send none; "user:@proxy" sends the empty password it writes.
// - "socks5": a SOCKS5 proxy that resolves the target's name itself (libcurl's socks5h), since
//   the target is named to it. Credentials go when the variable holds a user or a password.
// Any other scheme fails with "proxy: unknown scheme: <scheme>" before anything is sent. A proxy
// written without a port listens on its kind's usual one (80, 1080). A handle used before is
// reset: credentials of an earlier proxy never stay behind.
Status applyProxy(CURL* curl, const std::optional<ProxyURL>& proxy);

// libcurl's proxy address "scheme://host:port" (IPv6 hosts in brackets) under the scheme given,
// without the credentials, which go separately so that no text needs escaping. A proxy without a
// port gets its kind's usual one.
std::string curlProxyAddress(const ProxyURL& proxy, std::string_view scheme);

// Whether a proxy's answer to CONNECT, given by its status line, lets the request through: only
// a 200 opens the tunnel (a 201 or a 204 is no tunnel we know how to use), and an interim (1xx)
// answer decides nothing yet. Otherwise the error is the proxy's reason phrase, escaped for the
// log, or, when it gives none, a text that names the status.
Status checkConnectAnswer(std::string_view statusLine);

}  // namespace nimbrel
