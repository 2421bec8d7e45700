/*
 * Decides whether a request may be served and builds the 403, 400 or 421 answer when it may not.
 * The accepted names and origins are normalised once, when the guard is built; a check normalises
 * the request's headers too and compares for equality, wildcard names aside. An upgrade is judged
 * by its Origin first, and one with an allowed origin still goes through the Host check that
 * ordinary requests get.
 */
#include "receiver/web/request_guard.h"

#include <algorithm>
#include <boost/beast/websocket/rfc6455.hpp>
#include <charconv>

namespace nimbrel::receiver {
namespace {

namespace http = boost::beast::http;

// The value of a header that may appear once: nothing when it is absent, the first one with
// `twice` set when it appears more than once.
std::optional<std::string_view> single(const http::request_header<>& request, http::field field,
                                       bool& twice) {
  const auto [first, last] = request.equal_range(field);
  if (first == last) return std::nullopt;
  twice = std::next(first) != last;
  return std::string_view(first->value());
}

HTTPAnswer refuse(unsigned status, std::string_view text) {
  return {status, "text/plain; charset=utf-8", std::string(text) + "\n", {}};
}

}  // namespace

RequestGuard::RequestGuard(std::vector<std::string> names, std::vector<std::string> origins)
    : names_(std::move(names)), origins_(std::move(origins)) {}

RequestGuard RequestGuard::forReceiver(const std::vector<std::string>& allowedHosts,
                                       const std::vector<std::string>& allowedOrigins,
                                       std::string_view listenAddress, std::string_view machineName,
                                       const std::vector<std::string>& certificateNames) {
  std::vector<std::string> names = {"localhost"};
  // Drops text that is no host name, repeats, and addresses, which knows() accepts without a list.
  const auto add = [&names](std::string_view text) {
    const std::optional<std::string> name = hostName(text);
    if (name && !isAddress(*name) && std::find(names.begin(), names.end(), *name) == names.end()) {
      names.push_back(*name);
    }
  };
  add(machineName);
  // Cuts at the last colon, so "[::1]:8443" gives "[::1]"; without a colon the whole text is kept.
  add(listenAddress.substr(0, listenAddress.rfind(':')));
  for (const std::string& name : certificateNames) add(name);
  for (const std::string& name : allowedHosts) add(name);
  std::vector<std::string> origins;
  for (const std::string& text : allowedOrigins) {
    if (const std::optional<std::string> origin = originName(text)) origins.push_back(*origin);
  }
  return RequestGuard(std::move(names), std::move(origins));
}

bool RequestGuard::knows(std::string_view name) const {
  if (isAddress(name)) return true;
  return std::any_of(names_.begin(), names_.end(), [name](const std::string& known) {
    if (!known.starts_with("*.")) return known == name;
    // For *.example.com the rest of the name from its first dot must equal ".example.com":
    // a.example.com matches, a.b.example.com and example.com do not. A name that starts with a dot
    // has an empty first label and is turned down.
    const std::size_t dot = name.find('.');
    return dot != std::string_view::npos && dot > 0 && name.substr(dot) == known.substr(1);
  });
}

std::optional<HTTPAnswer> RequestGuard::refusal(const http::request_header<>& request) const {
  bool twoOrigins = false;
  const std::optional<std::string_view> origin = single(request, http::field::origin, twoOrigins);
  if (boost::beast::websocket::is_upgrade(request)) {
    // Not from a browser: nothing a web page can do.
    if (!origin) return std::nullopt;
    const std::optional<std::string> named = originName(*origin);
    // An Origin sent twice is refused even if the first one is allowed, since only the first was
    // read.
    if (twoOrigins || !named ||
        std::find(origins_.begin(), origins_.end(), *named) == origins_.end()) {
      return refuse(403, "Forbidden: web pages of that origin may not report (-allowed-origins)");
    }
  }
  bool twoHosts = false;
  const std::optional<std::string_view> host = single(request, http::field::host, twoHosts);
  if (!host || host->empty()) {
    // Beast gives the version as major times ten plus minor, so 11 is HTTP/1.1.
    if (request.version() < 11) return std::nullopt;
    return refuse(400, "Bad Request: no Host");
  }
  const std::optional<std::string> name = hostOfAuthority(*host);
  // Must come before knows(), which needs a parsed name.
  if (twoHosts || !name) return refuse(400, "Bad Request: Host");
  if (!knows(*name)) {
    return refuse(
        421, "Misdirected Request: this receiver does not answer to that name (-allowed-hosts)");
  }
  return std::nullopt;
}

std::string RequestGuard::describe() const {
  std::string text = "IP addresses";
  for (const std::string& name : names_) text += ", " + name;
  return text;
}

}  // namespace nimbrel::receiver
