/*
 * Turns a chosen proxy into libcurl options and judges the proxy's answer to CONNECT. One table of
 * kinds drives the setup: applyProxy looks the scheme up, has curlProxyAddress build the address
 * under libcurl's name for it, and passes credentials as separate options. checkConnectAnswer runs
 * later, during the transfer, on each status line that HttpExchange receives while it waits for
 * the tunnel.
 */
#include "net/http/curl_proxy.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>

#include "base/log_text.h"
#include "net/http/http_head.h"

namespace nimbrel {
namespace {

// The kinds of proxy we speak: the scheme in the variable, libcurl's scheme for it, and the port
// a proxy written without one listens on (libcurl itself would assume 1080 for every kind).
struct ProxyKind {
  std::string_view scheme;
  std::string_view curlScheme;
  std::string_view defaultPort;
};
constexpr ProxyKind kProxyKinds[] = {
    {"http", "http", "80"},
    {"socks5", "socks5h", "1080"},
};

// The match is exact, case included. The result points into the static table, so it stays valid;
// nullptr means an unknown scheme.
const ProxyKind* findKind(std::string_view scheme) {
  const auto kind = std::find_if(std::begin(kProxyKinds), std::end(kProxyKinds),
                                 [&](const ProxyKind& k) { return k.scheme == scheme; });
  return kind == std::end(kProxyKinds) ? nullptr : kind;
}

}  // namespace

std::string curlProxyAddress(const ProxyURL& proxy, std::string_view scheme) {
  const bool ipv6 = proxy.host.find(':') != std::string::npos;
  std::string address =
      fmt::format("{}://{}{}{}", scheme, ipv6 ? "[" : "", proxy.host, ipv6 ? "]" : "");
  std::string_view port = proxy.port;
  // Looked up by the proxy's own scheme, not the `scheme` argument: that may be "socks5h", which
  // the table's first column lacks.
  if (const ProxyKind* kind = findKind(proxy.scheme); port.empty() && kind != nullptr) {
    port = kind->defaultPort;
  }
  if (port.empty()) return address;
  return fmt::format("{}:{}", address, port);
}

Status applyProxy(CURL* curl, const std::optional<ProxyURL>& proxy) {
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "");
  // Cleared before the early return below, so that a direct request drops them too.
  curl_easy_setopt(curl, CURLOPT_PROXYUSERNAME, nullptr);
  curl_easy_setopt(curl, CURLOPT_PROXYPASSWORD, nullptr);
  if (!proxy) {
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    return {};
  }
  const ProxyKind* kind = findKind(proxy->scheme);
  if (kind == nullptr)
    return Error{"proxy: unknown scheme: " + proxy->scheme, ErrorKind::kMalformed};
  // libcurl copies every text option: the address need not outlive this call.
  curl_easy_setopt(curl, CURLOPT_PROXY, curlProxyAddress(*proxy, kind->curlScheme).c_str());
  curl_easy_setopt(curl, CURLOPT_PROXYAUTH, CURLAUTH_BASIC);
  const bool sendCredentials = kind->scheme == "http" ? !proxy->user.empty() && proxy->hasPassword
                                                      : !proxy->user.empty() || proxy->hasPassword;
  if (sendCredentials) {
    curl_easy_setopt(curl, CURLOPT_PROXYUSERNAME, proxy->user.c_str());
    curl_easy_setopt(curl, CURLOPT_PROXYPASSWORD, proxy->password.c_str());
  }
  return {};
}

Status checkConnectAnswer(std::string_view statusLine) {
  const int status = statusLineCode(statusLine);
  // An interim answer passes without opening anything: HttpExchange goes on waiting until a 200's
  // header block ends.
  if (status == 200 || (status >= 100 && status < 200)) return {};
  if (status == 0) {
    return Error{"proxy answered CONNECT with a malformed status line", ErrorKind::kMalformed};
  }
  // The line arrives with its line end. Left on, the "\r" of "HTTP/1.1 403 \r\n" would count as a
  // reason below.
  while (!statusLine.empty() && (statusLine.back() == '\n' || statusLine.back() == '\r')) {
    statusLine.remove_suffix(1);
  }
  // "HTTP/1.1 403 Forbidden": the reason phrase is what follows the second blank.
  std::string_view reason;
  if (const std::size_t codeStart = statusLine.find(' '); codeStart != std::string_view::npos) {
    if (const std::size_t reasonStart = statusLine.find(' ', codeStart + 1);
        reasonStart != std::string_view::npos) {
      reason = statusLine.substr(reasonStart + 1);
    }
  }
  if (reason.find_first_not_of(" \t") == std::string_view::npos) {
    return Error{fmt::format("proxy answered CONNECT with status {}", status), ErrorKind::kRefused};
  }
  return Error{escapeForLog(reason), ErrorKind::kRefused};
}

}  // namespace nimbrel
