// Proxy selection with an environment made from the input. The input splits at NUL bytes into
// the request's host and port and the values of the proxy variables, in the order of kVariables;
// the lowest bit of the first byte chooses a secure request. Whatever the variables hold, the
// selection never crashes, never proxies a loopback host, proxies nothing when the variable for
// the scheme is unset, and hands back only a proxy with a host and a numeric port.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "net/http/curl_proxy.h"
#include "net/http/proxy_selection.h"

using nimbrel::fuzz::check;

namespace {

constexpr std::array<std::string_view, 6> kVariables = {"HTTP_PROXY",  "http_proxy", "HTTPS_PROXY",
                                                        "https_proxy", "NO_PROXY",   "no_proxy"};

bool isLowerCase(std::string_view text) {
  for (const char c : text) {
    if (c >= 'A' && c <= 'Z') return false;
  }
  return true;
}

bool isDigits(std::string_view text) {
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool secure = (data[0] & 1) != 0;
  const std::vector<std::string_view> pieces =
      nimbrel::fuzz::splitAt(nimbrel::fuzz::asText(data + 1, size - 1), '\0');
  const auto piece = [&](std::size_t i) {
    return i < pieces.size() ? pieces[i] : std::string_view();
  };
  const std::string host(piece(0));
  const std::string port(piece(1));
  std::array<std::string, kVariables.size()> values;
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = std::string(piece(i + 2));

  const nimbrel::Environment environment = [&](std::string_view name) -> std::string {
    for (std::size_t i = 0; i < kVariables.size(); ++i) {
      if (kVariables[i] == name) return values[i];
    }
    return "";
  };

  nimbrel::Result<std::optional<nimbrel::ProxyURL>> selected =
      nimbrel::selectProxy(secure, host, port, environment);
  const bool unset =
      secure ? values[2].empty() && values[3].empty() : values[0].empty() && values[1].empty();
  const bool loopback = host == "localhost" || host == "::1" || host == "127.0.0.1";
  if (unset || loopback) {
    check(selected.ok() && !selected.value().has_value(), "a direct connection", host);
  }
  if (!selected.ok()) {
    check(!selected.error().message.empty(), "an unusable proxy variable says why");
    return 0;
  }
  if (!selected.value()) return 0;
  const nimbrel::ProxyURL& proxy = *selected.value();
  check(!proxy.scheme.empty() && isLowerCase(proxy.scheme), "a lower-case scheme", proxy.scheme);
  check(!proxy.host.empty(), "a proxy has a host");
  check(isDigits(proxy.port), "a proxy port is digits", proxy.port);
  check(proxy.hasPassword || proxy.password.empty(), "no password unless one was written");
  const std::string address = nimbrel::curlProxyAddress(proxy, "socks5h");
  check(address.starts_with("socks5h://"), "the proxy address has the scheme asked for", address);
  return 0;
}
