// The HTTP head parser and what reads its result: the status line, header look-ups, the
// Sec-WebSocket-Extensions list and the check of an upgrade answer.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "net/http/http_head.h"
#include "net/websocket/websocket_handshake.h"

using nimbrel::HTTPHead;
using nimbrel::Result;
using nimbrel::fuzz::check;

namespace {

// The key of the sample handshake in RFC 6455; the seed corpus answers it correctly.
constexpr std::string_view kKey = "dGhlIHNhbXBsZSBub25jZQ==";

bool isBlank(char c) {
  return c == ' ' || c == '\t';
}

// Looks at the two ends alone, so blanks inside the text are fine. An empty text passes, which
// admits a header without a value and keeps front() and back() off an empty view.
bool trimmed(std::string_view text) {
  return text.empty() || (!isBlank(text.front()) && !isBlank(text.back()));
}

void checkHead(const HTTPHead& head, std::string_view input) {
  check(!head.startLine.empty(), "a start line", input);
  check(head.startLine.find("\r\n") == std::string::npos, "one start line", input);
  for (const auto& [name, value] : head.headers) {
    check(!name.empty(), "header names are not empty", input);
    check(name.find_first_of(" \t:\r\n") == std::string::npos, "header names are tokens", name);
    check(trimmed(value), "header values are trimmed of blanks", value);
    // Just the pair CR LF is refused here; a lone CR or LF inside a value passes.
    check(value.find("\r\n") == std::string::npos, "a header value stays on its line", value);
  }
}

void checkReaders(const HTTPHead& head) {
  const std::optional<int> status = nimbrel::responseStatus(head);
  // A head may parse and still give no status, so an absent one passes.
  check(!status || (*status >= 0 && *status <= 999), "a status is three digits");
  for (const auto& [name, value] : head.headers) {
    // The look-up is held to presence, not to an equal value: a name may occur more than once, and
    // the value found may then belong to another field.
    const std::optional<std::string> found = head.value(name);
    check(found.has_value(), "every field can be looked up by its name", name);
    (void)head.containsToken(name, value);
  }
  for (const nimbrel::WebSocketExtension& extension : nimbrel::parseExtensions(head)) {
    check(!extension.name.empty() && trimmed(extension.name), "extension names are trimmed",
          extension.name);
    for (const auto& [parameter, value] : extension.parameters) {
      check(trimmed(parameter), "parameter names are trimmed", parameter);
      (void)value;
      check(extension.hasParameter(parameter), "every parameter can be found", parameter);
    }
  }
  // The key is fixed, so for a given input the outcome depends on the head alone.
  Result<nimbrel::UpgradeOutcome> outcome = nimbrel::validateUpgradeResponse(head, kKey);
  if (outcome.ok()) {
    // An empty optional compares unequal to 101, so an accepted upgrade without a status fails
    // here too.
    check(status == 101, "an accepted upgrade answered 101");
    check(head.containsToken("Upgrade", "websocket") && head.containsToken("Connection", "upgrade"),
          "an accepted upgrade named websocket and upgrade");
  } else {
    check(!outcome.error().message.empty(), "a refused upgrade says why");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = nimbrel::fuzz::asText(data, size);
  Result<HTTPHead> head = nimbrel::parseHTTPHead(input);
  // A refusal ends the run here, because the checks below read value() and need a head that
  // parsed.
  if (!head.ok()) {
    check(!head.error().message.empty(), "a malformed head says why");
    return 0;
  }
  checkHead(head.value(), input);
  checkReaders(head.value());
  return 0;
}
