// parseURL on arbitrary text. A URL that parses must come back from toString() as text that
// parses again to the same URL. The path and query are kept as written, and toString() escapes
// the characters a request line may not hold ("a b" becomes "a%20b"), so those two compare by
// their escaped forms; every other part must be identical, and the text must be a fixed point.

#include <cstddef>
#include <cstdint>

#include "base/url.h"
#include "fuzz_support.h"

using nimbrel::Result;
using nimbrel::URL;
using nimbrel::fuzz::check;

namespace {

void checkSameURL(const URL& first, const URL& again, const std::string& text) {
  check(again.scheme == first.scheme, "scheme survives the round trip", text);
  check(again.hasUserInfo == first.hasUserInfo, "user information survives", text);
  check(again.user == first.user, "user survives", text);
  check(again.hasPassword == first.hasPassword, "password presence survives", text);
  check(again.password == first.password, "password survives", text);
  check(again.hasAuthority == first.hasAuthority, "authority presence survives", text);
  check(again.host == first.host, "host survives", text);
  check(again.escapedPath() == first.escapedPath(), "path survives", text);
  check(again.hasQuery == first.hasQuery, "query presence survives", text);
  check(again.requestURI() == first.requestURI(), "request target survives", text);
  check(again.hasFragment == first.hasFragment, "fragment presence survives", text);
  check(again.fragment == first.fragment, "fragment survives", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = nimbrel::fuzz::asText(data, size);
  // Masking works on any text, parsed or not.
  (void)nimbrel::maskURLPassword(input);

  Result<URL> url = nimbrel::parseURL(input);
  if (!url.ok()) {
    check(!url.error().message.empty(), "a parse error says something");
    return 0;
  }
  const URL& first = url.value();
  (void)first.hostname();
  (void)first.port();
  const std::string requestURI = first.requestURI();
  check(!requestURI.empty() && requestURI.find('#') == std::string::npos,
        "a request target is never empty and has no fragment", requestURI);

  const std::string text = first.toString();
  Result<URL> again = nimbrel::parseURL(text);
  check(again.ok(), "toString() gives text that parses", text);
  checkSameURL(first, again.value(), text);
  check(again.value().toString() == text, "toString() is a fixed point", text);
  return 0;
}
