/*
 * Brings host names, addresses and origins to one lowercase form, so that they can be compared as
 * plain strings. hostOfAuthority splits off a port and leaves the name to hostName; originName
 * splits off the scheme and uses hostOfAuthority to check the rest. Text that does not fit gives
 * nothing rather than a best guess.
 */
#include "receiver/config/host_name.h"

#include <fmt/format.h>
#include <unistd.h>

#include <boost/asio/ip/address.hpp>
#include <charconv>

#include "base/text.h"

namespace nimbrel::receiver {
namespace {

bool isPort(std::string_view text) {
  unsigned port = 0;
  const auto [end, failed] = std::from_chars(text.data(), text.data() + text.size(), port);
  // The whole text must be digits: from_chars takes no sign for an unsigned number and fails on
  // empty text, and "80x" stops before the end.
  return failed == std::errc() && end == text.data() + text.size() && port <= 65535;
}

}  // namespace

bool isAddress(std::string_view text) {
  boost::system::error_code failed;
  boost::asio::ip::make_address(std::string(text), failed);
  return !failed;
}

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
    // Cut at the first colon, a bare "::1" leaves ":1" as its port, which isPort refuses; IPv6
    // needs its brackets here.
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    if (port.empty()) return std::nullopt;
  }
  if (!port.empty() && !isPort(port)) return std::nullopt;
  // hostName would let "*.example.com" through as a pattern, but an authority has to name one
  // host.
  if (host.find('*') != std::string_view::npos) return std::nullopt;
  return hostName(host);
}

std::optional<std::string> hostName(std::string_view text) {
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
    text = text.substr(1, text.size() - 2);
    if (!isAddress(text) || text.find(':') == std::string_view::npos) return std::nullopt;
  }
  // Addresses go first because the label rules below have no place for the colons of IPv6.
  if (isAddress(text)) return lowerASCII(text);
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
  // Catches an empty last label, as in "a..", where one dot has already been removed.
  if (label == 0) return std::nullopt;
  return lowerASCII(text);
}

std::optional<std::string> originName(std::string_view text) {
  std::string origin = lowerASCII(text);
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
  // The array starts as zeros and gethostname is given one byte less, so the name ends in a zero
  // even when it is cut short.
  char name[256] = {};
  return gethostname(name, sizeof name - 1) == 0 ? std::string(name) : std::string();
}

}  // namespace nimbrel::receiver
