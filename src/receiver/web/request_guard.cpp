#include "receiver/web/request_guard.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <charconv>

namespace nimbrel::receiver {
namespace {

namespace http = boost::beast::http;

bool isAddress(std::string_view text) {
  boost::system::error_code failed;
  boost::asio::ip::make_address(std::string(text), failed);
  return !failed;
}

bool isPort(std::string_view text) {
  unsigned port = 0;
  const auto [end, failed] = std::from_chars(text.data(), text.data() + text.size(), port);
  return failed == std::errc() && end == text.data() + text.size() && port <= 65535;
}

std::string lowercase(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

// "name", "name:port", "[v6]" or "[v6]:port" as the name alone, compared as hostName() gives it.
std::optional<std::string> hostOfAuthority(std::string_view authority) {
  std::string_view host = authority;
  std::string_view port;
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    const std::string_view rest = authority.substr(close + 1);
    if (!rest.empty() && !rest.starts_with(':')) return std::nullopt;
    if (!isAddress(host) || host.find(':') == std::string_view::npos) return std::nullopt;
    port = rest.empty() ? rest : rest.substr(1);
  } else if (const std::size_t colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    if (port.empty()) return std::nullopt;
  }
  if (!port.empty() && !isPort(port)) return std::nullopt;
  if (host.find('*') != std::string_view::npos) return std::nullopt;
  return hostName(host);
}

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
  return {status, "text/plain; charset=utf-8", std::string(text) + "\n", {}, {}};
}

}  // namespace

std::optional<std::string> hostName(std::string_view text) {
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
    text = text.substr(1, text.size() - 2);
    if (!isAddress(text) || text.find(':') == std::string_view::npos) return std::nullopt;
  }
  if (isAddress(text)) return lowercase(text);
  if (text.ends_with('.')) text.remove_suffix(1);
  std::string_view labels = text;
  if (labels.starts_with("*.")) labels.remove_prefix(2);
  // Letters, digits, hyphens and underscores (which some internal names use), in dot-separated
  // labels of at most 63 characters, 253 in all.
  if (labels.empty() || text.size() > 253) return std::nullopt;
  std::size_t label = 0;
  for (const char c : labels) {
    if (c == '.') {
      if (label == 0) return std::nullopt;
      label = 0;
      continue;
    }
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                         (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!allowed || ++label > 63) return std::nullopt;
  }
  if (label == 0) return std::nullopt;
  return lowercase(text);
}

std::optional<std::string> originName(std::string_view text) {
  std::string origin = lowercase(text);
  if (origin.ends_with('/')) origin.pop_back();
  std::string_view scheme;
  std::string_view defaultPort;
  if (origin.starts_with("http://")) {
    scheme = "http://";
    defaultPort = ":80";
  } else if (origin.starts_with("https://")) {
    scheme = "https://";
    defaultPort = ":443";
  } else {
    return std::nullopt;
  }
  const std::string_view authority = std::string_view(origin).substr(scheme.size());
  if (!hostOfAuthority(authority) || authority.find('/') != std::string_view::npos) {
    return std::nullopt;
  }
  if (!authority.ends_with(defaultPort)) return origin;
  // Formatted rather than cut with resize, which g++ 12 at -O3 takes for an overlapping copy.
  return fmt::format("{}{}", scheme, authority.substr(0, authority.size() - defaultPort.size()));
}

std::string localHostName() {
  char name[256] = {};
  return gethostname(name, sizeof name - 1) == 0 ? std::string(name) : std::string();
}

RequestGuard::RequestGuard(std::vector<std::string> names, std::vector<std::string> origins)
    : names_(std::move(names)), origins_(std::move(origins)) {}

RequestGuard RequestGuard::forReceiver(const std::vector<std::string>& allowedHosts,
                                       const std::vector<std::string>& allowedOrigins,
                                       std::string_view listenAddress, std::string_view machineName,
                                       const std::vector<std::string>& certificateNames) {
  std::vector<std::string> names = {"localhost"};
  const auto add = [&names](std::string_view text) {
    const std::optional<std::string> name = hostName(text);
    if (name && !isAddress(*name) && std::find(names.begin(), names.end(), *name) == names.end()) {
      names.push_back(*name);
    }
  };
  add(machineName);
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
    if (twoOrigins || !named ||
        std::find(origins_.begin(), origins_.end(), *named) == origins_.end()) {
      return refuse(403, "Forbidden: web pages of that origin may not report (-allowed-origins)");
    }
  }
  bool twoHosts = false;
  const std::optional<std::string_view> host = single(request, http::field::host, twoHosts);
  if (!host || host->empty()) {
    if (request.version() < 11) return std::nullopt;
    return refuse(400, "Bad Request: no Host");
  }
  const std::optional<std::string> name = hostOfAuthority(*host);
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
