#include "net/http/proxy_selection.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <vector>

#include "base/text.h"
#include "base/url.h"

namespace nimbrel {
namespace {

std::string firstSet(const Environment& environment, std::string_view upper,
                     std::string_view lower) {
  std::string value = environment(upper);
  return value.empty() ? environment(lower) : value;
}

// An IPv4 or IPv6 address in binary form; `family` is 0 when the text is not an address.
struct IPAddress {
  int family = 0;
  std::array<unsigned char, 16> bytes{};
  std::size_t size() const { return family == AF_INET ? 4 : 16; }
};

IPAddress parseIP(std::string_view text) {
  IPAddress address;
  const std::string copy(text);
  if (inet_pton(AF_INET, copy.c_str(), address.bytes.data()) == 1) {
    address.family = AF_INET;
  } else if (inet_pton(AF_INET6, copy.c_str(), address.bytes.data()) == 1) {
    address.family = AF_INET6;
    // An IPv4-mapped IPv6 address compares as the IPv4 address it carries.
    static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(address.bytes.data(), kMapped, 12) == 0) {
      std::memmove(address.bytes.data(), address.bytes.data() + 12, 4);
      address.family = AF_INET;
    }
  }
  return address;
}

bool isLoopback(const IPAddress& address) {
  if (address.family == AF_INET) return address.bytes[0] == 127;
  static constexpr std::array<unsigned char, 16> kLoopback6 = {0, 0, 0, 0, 0, 0, 0, 0,
                                                               0, 0, 0, 0, 0, 0, 0, 1};
  return address.family == AF_INET6 && address.bytes == kLoopback6;
}

bool prefixMatches(const IPAddress& network, int prefixBits, const IPAddress& address) {
  if (network.family != address.family) return false;
  for (int bit = 0; bit < prefixBits; ++bit) {
    const int mask = 0x80 >> (bit % 8);
    if ((network.bytes[bit / 8] & mask) != (address.bytes[bit / 8] & mask)) return false;
  }
  return true;
}

// Splits a no-proxy entry into host and port: "host:port", "[v6]:port", or a host alone. Unlike
// in a URL, a bare IPv6 address ("fd00::1") is written without brackets here and has no port.
void splitNoProxyEntry(std::string_view entry, std::string_view& host, std::string_view& port) {
  host = entry;
  port = {};
  if (!entry.empty() && entry.front() == '[') {
    const std::size_t close = entry.find(']');
    if (close == std::string_view::npos) return;
    host = entry.substr(1, close - 1);
    if (close + 1 < entry.size() && entry[close + 1] == ':') port = entry.substr(close + 2);
    return;
  }
  const std::size_t colon = entry.rfind(':');
  // More than one colon without brackets is a bare IPv6 address, not host and port.
  if (colon != std::string_view::npos && entry.find(':') == colon) {
    host = entry.substr(0, colon);
    port = entry.substr(colon + 1);
  }
}

// Whether one entry of the no-proxy list excludes the request's host and port.
bool noProxyEntryMatches(std::string_view entry, std::string_view host, const IPAddress& hostIP,
                         std::string_view port) {
  if (entry == "*") return true;
  if (const std::size_t slash = entry.find('/'); slash != std::string_view::npos) {
    const IPAddress network = parseIP(entry.substr(0, slash));
    const std::string bits(entry.substr(slash + 1));
    // A prefix length is one to three digits without a leading zero: "/08" is no CIDR range.
    if (network.family == 0 || bits.empty() || bits.size() > 3 ||
        (bits.size() > 1 && bits[0] == '0') ||
        !std::all_of(bits.begin(), bits.end(), [](unsigned char c) { return std::isdigit(c); })) {
      return false;
    }
    const int prefix = std::stoi(bits);
    return prefix <= static_cast<int>(network.size() * 8) && prefixMatches(network, prefix, hostIP);
  }
  std::string_view entryHost;
  std::string_view entryPort;
  splitNoProxyEntry(entry, entryHost, entryPort);
  if (!entryPort.empty() && entryPort != port) return false;
  if (const IPAddress entryIP = parseIP(entryHost); entryIP.family != 0) {
    return hostIP.family == entryIP.family &&
           std::equal(entryIP.bytes.begin(), entryIP.bytes.begin() + entryIP.size(),
                      hostIP.bytes.begin());
  }
  if (entryHost.starts_with("*.")) entryHost.remove_prefix(1);
  if (entryHost.empty()) return false;
  // "example.com" matches itself and its subdomains; ".example.com" only its subdomains.
  if (entryHost.front() == '.') return host.ends_with(entryHost);
  if (host == entryHost) return true;
  return host.size() > entryHost.size() && host.ends_with(entryHost) &&
         host[host.size() - entryHost.size() - 1] == '.';
}

bool excludedByNoProxy(std::string_view noProxy, std::string_view host, std::string_view port) {
  const IPAddress hostIP = parseIP(host);
  std::size_t start = 0;
  while (start <= noProxy.size()) {
    std::size_t comma = noProxy.find(',', start);
    if (comma == std::string_view::npos) comma = noProxy.size();
    const std::string entry = lowerASCII(trimASCIISpace(noProxy.substr(start, comma - start)));
    if (!entry.empty() && noProxyEntryMatches(entry, host, hostIP, port)) return true;
    start = comma + 1;
  }
  return false;
}

// A proxy variable as the standard variables mean it: "scheme://user:password@host:port", where
// a text without "scheme://" ("127.0.0.1:3128", "proxy:3128", "user:pw@proxy") is an http proxy.
// A path, query or fragment after the address is ignored.
Result<ProxyURL> parseProxyURL(std::string_view text) {
  const auto invalid = [&](std::string_view why) {
    return Error{fmt::format("invalid proxy address \"{}\": {}", maskURLPassword(text), why),
                 ErrorKind::kMalformed};
  };
  const std::string withScheme = text.find("://") == std::string_view::npos
                                     ? "http://" + std::string(text)
                                     : std::string(text);
  Result<URL> parsed = parseURLWithoutContext(withScheme);
  if (!parsed.ok()) return invalid(parsed.error().message);
  const URL& url = parsed.value();
  if (url.hostname().empty()) return invalid("missing host");
  // "//p:1/?to=http://q" holds "://" but starts with no scheme.
  if (url.scheme.empty()) return invalid("missing scheme");
  return ProxyURL{url.scheme, url.hostname(), url.port(), url.user, url.password, url.hasPassword};
}

}  // namespace

Result<std::optional<ProxyURL>> selectProxy(bool secure, std::string_view host,
                                            std::string_view port, const Environment& environment) {
  const std::string variable = secure ? firstSet(environment, "HTTPS_PROXY", "https_proxy")
                                      : firstSet(environment, "HTTP_PROXY", "http_proxy");
  if (variable.empty()) return std::optional<ProxyURL>();

  const std::string lowerHost = lowerASCII(host);
  if (lowerHost == "localhost" || isLoopback(parseIP(lowerHost))) {
    return std::optional<ProxyURL>();
  }
  if (excludedByNoProxy(firstSet(environment, "NO_PROXY", "no_proxy"), lowerHost, port)) {
    return std::optional<ProxyURL>();
  }
  Result<ProxyURL> proxy = parseProxyURL(variable);
  if (!proxy.ok()) return proxy.error();
  return std::optional<ProxyURL>(std::move(proxy).value());
}

}  // namespace nimbrel
