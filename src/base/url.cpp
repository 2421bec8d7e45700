#include "base/url.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "base/text.h"

namespace nimbrel {
namespace {

bool isAlphaNumeric(unsigned char c) {
  return std::isalnum(c) != 0;
}
bool isUnreserved(unsigned char c) {
  return isAlphaNumeric(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool isSubDelimiter(unsigned char c) {
  return std::string_view("!$&'()*+,;=").find(static_cast<char>(c)) != std::string_view::npos;
}
bool isControl(unsigned char c) {
  return c < 0x20 || c == 0x7f;
}

// The input is shown with any password masked: the error ends up in the log.
Error parseError(std::string_view input, std::string_view reason) {
  return Error{fmt::format("parse {}: {}", quote(maskURLPassword(input)), reason),
               ErrorKind::kMalformed};
}

enum class EscapeContext { kHost, kOther };

// Decodes the percent escapes of `text`, the URL's `field`; an escape that is not '%' and two hex
// digits fails, and so does, in a host, an escaped ASCII byte other than "%25" or a character no
// host may hold. The error names the field and never quotes the text: a password holding a '/',
// '?', '#' or '@' spills into the host, the port, the path or the fragment, and a piece of it must
// not reach the log.
Result<std::string> unescape(std::string_view text, EscapeContext context, std::string_view field) {
  std::string decoded;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = text[i];
    if (c == '%') {
      const std::string_view escape = text.substr(i, 3);
      if (escape.size() < 3 || hexValue(escape[1]) < 0 || hexValue(escape[2]) < 0 ||
          (context == EscapeContext::kHost && hexValue(escape[1]) < 8 && escape != "%25")) {
        return Error{fmt::format("invalid URL escape in {}", field), ErrorKind::kMalformed};
      }
      decoded.push_back(static_cast<char>(hexValue(escape[1]) * 16 + hexValue(escape[2])));
      i += 2;
      continue;
    }
    if (context == EscapeContext::kHost && c < 0x80 && !isUnreserved(c) && !isSubDelimiter(c) &&
        std::string_view(":[]<>\"").find(static_cast<char>(c)) == std::string_view::npos) {
      return Error{"invalid character in host name", ErrorKind::kMalformed};
    }
    decoded.push_back(static_cast<char>(c));
  }
  return decoded;
}

// ":" followed by digits, or nothing.
bool isValidOptionalPort(std::string_view colonPort) {
  if (colonPort.empty()) return true;
  if (colonPort[0] != ':') return false;
  return std::all_of(colonPort.begin() + 1, colonPort.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

Status validateHost(std::string_view host) {
  std::size_t portStart = std::string_view::npos;
  if (!host.empty() && host[0] == '[') {
    const std::size_t close = host.rfind(']');
    if (close == std::string_view::npos) return Error{"missing ']' in host", ErrorKind::kMalformed};
    portStart = close + 1;
  } else {
    portStart = host.rfind(':');
  }
  if (portStart != std::string_view::npos) {
    const std::string_view colonPort = host.substr(std::min(portStart, host.size()));
    if (!isValidOptionalPort(colonPort)) {
      return Error{"invalid port after host", ErrorKind::kMalformed};
    }
  }
  Result<std::string> decoded = unescape(host, EscapeContext::kHost, "host");
  if (!decoded.ok()) return decoded.error();
  return {};
}

bool isValidUserInfo(std::string_view userInfo) {
  return std::all_of(userInfo.begin(), userInfo.end(), [](unsigned char c) {
    return isUnreserved(c) || isSubDelimiter(c) || c == ':' || c == '%' || c == '@';
  });
}

Status parseAuthority(std::string_view authority, URL& url) {
  const std::size_t at = authority.rfind('@');
  const std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
  Status invalid = validateHost(host);
  if (!invalid.ok()) return invalid;
  url.host = std::string(host);
  if (at == std::string_view::npos) return {};

  const std::string_view userInfo = authority.substr(0, at);
  if (!isValidUserInfo(userInfo)) return Error{"invalid userinfo", ErrorKind::kMalformed};
  url.hasUserInfo = true;
  const std::size_t colon = userInfo.find(':');
  Result<std::string> user =
      unescape(userInfo.substr(0, colon), EscapeContext::kOther, "user name");
  if (!user.ok()) return user.error();
  url.user = std::move(user).value();
  if (colon != std::string_view::npos) {
    Result<std::string> password =
        unescape(userInfo.substr(colon + 1), EscapeContext::kOther, "password");
    if (!password.ok()) return password.error();
    url.password = std::move(password).value();
    url.hasPassword = true;
  }
  return {};
}

// The scheme before the first ':' when the text starts with one; empty when it does not.
Result<std::string_view> splitScheme(std::string_view& rest) {
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const unsigned char c = rest[i];
    if (std::isalpha(c)) continue;
    if (std::isdigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) return std::string_view();
      continue;
    }
    if (c == ':') {
      if (i == 0) return Error{"missing protocol scheme", ErrorKind::kMalformed};
      const std::string_view scheme = rest.substr(0, i);
      rest.remove_prefix(i + 1);
      return scheme;
    }
    break;
  }
  return std::string_view();
}

Result<URL> parseReference(std::string_view rest) {
  URL url;
  Result<std::string_view> scheme = splitScheme(rest);
  if (!scheme.ok()) return scheme.error();
  for (char c : scheme.value()) {
    url.scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  if (const std::size_t question = rest.find('?'); question != std::string_view::npos) {
    url.hasQuery = true;
    url.rawQuery = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }
  if (url.scheme.empty() && !rest.starts_with('/')) {
    const std::string_view firstSegment = rest.substr(0, rest.find('/'));
    if (firstSegment.find(':') != std::string_view::npos) {
      return Error{"first path segment in URL cannot contain colon", ErrorKind::kMalformed};
    }
  }
  if (rest.starts_with("//") && (!url.scheme.empty() || !rest.starts_with("///"))) {
    url.hasAuthority = true;
    rest.remove_prefix(2);
    const std::size_t slash = rest.find('/');
    const Status invalid = parseAuthority(rest.substr(0, slash), url);
    if (!invalid.ok()) return invalid.error();
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  Result<std::string> path = unescape(rest, EscapeContext::kOther, "path");
  if (!path.ok()) return path.error();
  url.path = std::string(rest);
  return url;
}

void appendEscaped(std::string& out, std::string_view text, std::string_view keep) {
  for (const unsigned char c : text) {
    if (isUnreserved(c) || keep.find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
}

}  // namespace

Result<URL> parseURLWithoutContext(std::string_view text) {
  if (std::any_of(text.begin(), text.end(), [](unsigned char c) { return isControl(c); })) {
    return Error{"invalid control character in URL", ErrorKind::kMalformed};
  }
  const std::size_t hash = text.find('#');
  Result<URL> url = parseReference(text.substr(0, hash));
  if (!url.ok()) return url;
  if (hash != std::string_view::npos) {
    const std::string_view fragment = text.substr(hash + 1);
    Result<std::string> decoded = unescape(fragment, EscapeContext::kOther, "fragment");
    if (!decoded.ok()) return decoded.error();
    url.value().hasFragment = true;
    url.value().fragment = std::string(fragment);
  }
  return url;
}

Result<URL> parseURL(std::string_view text) {
  Result<URL> url = parseURLWithoutContext(text);
  if (!url.ok()) return parseError(text, url.error().message);
  return url;
}

std::string URL::hostname() const {
  std::string_view name = host;
  if (name.starts_with('[')) {
    name = name.substr(1, name.rfind(']') - 1);
  } else if (const std::size_t colon = name.rfind(':'); colon != std::string_view::npos) {
    name = name.substr(0, colon);
  }
  Result<std::string> decoded = unescape(name, EscapeContext::kOther, "host");
  return decoded.ok() ? decoded.value() : std::string(name);
}

std::string URL::port() const {
  const std::size_t close = host.rfind(']');
  const std::size_t colon = host.rfind(':');
  if (colon == std::string::npos || (close != std::string::npos && colon < close)) return "";
  return host.substr(colon + 1);
}

std::string URL::escapedPath() const {
  std::string escaped;
  appendEscaped(escaped, path, "!$&'()*+,;=:@/%");
  return escaped;
}

std::string URL::requestURI() const {
  std::string uri = path.empty() ? "/" : escapedPath();
  if (hasQuery) {
    uri.push_back('?');
    appendEscaped(uri, rawQuery, "!$&'()*+,;=:@/?%");
  }
  return uri;
}

std::string URL::toString() const {
  std::string text;
  if (!scheme.empty()) text += scheme + ":";
  if (hasAuthority) {
    text += "//";
    if (hasUserInfo) {
      appendEscaped(text, user, "!$&'()*+,;=");
      if (hasPassword) {
        text.push_back(':');
        appendEscaped(text, password, "!$&'()*+,;=");
      }
      text.push_back('@');
    }
    text += host;
  }
  text += escapedPath();
  if (hasQuery) {
    text.push_back('?');
    appendEscaped(text, rawQuery, "!$&'()*+,;=:@/?%");
  }
  if (hasFragment) text += "#" + fragment;
  return text;
}

std::string maskURLPassword(std::string_view url) {
  // Only a scheme at the very start counts: "u:p@h/?next=http://x" has none.
  std::size_t authorityStart = 0;
  if (const std::size_t scheme = url.find("://");
      scheme != std::string_view::npos && scheme > 0 &&
      std::isalpha(static_cast<unsigned char>(url[0])) &&
      std::all_of(url.begin(), url.begin() + static_cast<std::ptrdiff_t>(scheme),
                  [](unsigned char c) {
                    return std::isalnum(c) != 0 || c == '+' || c == '-' || c == '.';
                  })) {
    authorityStart = scheme + 3;
  } else if (url.starts_with("//")) {
    authorityStart = 2;
  }
  // A password may hold '/', '?', '#' or '@' unescaped, and then no parser finds where it ends. So
  // everything up to the last '@' counts as user information, whatever follows the first of those
  // characters; the password is all of it after the first ':'. This masks too much when an '@'
  // stands in the path of a URL with a port, which is better than showing a piece of a password.
  const std::size_t at = url.rfind('@');
  if (at == std::string_view::npos || at < authorityStart) return std::string(url);
  const std::size_t colon = url.find(':', authorityStart);
  if (colon == std::string_view::npos || colon > at) return std::string(url);
  std::string masked(url.substr(0, colon + 1));
  masked += "xxxxx";
  masked += url.substr(at);
  return masked;
}

}  // namespace nimbrel
