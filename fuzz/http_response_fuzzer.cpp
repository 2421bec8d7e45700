// How the HTTP client reads an answer (HttpExchange): status lines, header blocks, interim
// answers, the answer to CONNECT, transfer and content codings, and bodies that grow past the
// limit as they come or as they unpack. The exchange is fed directly, as libcurl feeds it: header
// lines one at a time with their line endings, then the body in pieces. No network is involved.
//
// Input: the first byte chooses whether the answer comes through an http proxy's tunnel (bit 0),
// whether the body is skipped (bit 1) and the size of the body's pieces (bits 2 to 7, plus one);
// the rest is the answer as it came off the wire.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "net/http/http_exchange.h"

using nimbrel::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool throughTunnel = (data[0] & 1) != 0;
  const auto body =
      (data[0] & 2) != 0 ? nimbrel::BodyHandling::kSkip : nimbrel::BodyHandling::kRead;
  const std::size_t pieceSize = static_cast<std::size_t>(data[0] >> 2) + 1;
  std::string_view rest = nimbrel::fuzz::asText(data + 1, size - 1);

  nimbrel::HttpExchange exchange(body, throughTunnel);
  bool goOn = true;
  while (goOn && !exchange.headComplete() && !rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::size_t length = end == std::string_view::npos ? rest.size() : end + 1;
    goOn = exchange.onHeaderLine(rest.substr(0, length));
    rest.remove_prefix(length);
  }
  while (goOn && exchange.headComplete() && !rest.empty()) {
    const std::size_t length = std::min(pieceSize, rest.size());
    goOn = exchange.onBodyData(rest.substr(0, length));
    rest.remove_prefix(length);
  }
  if (exchange.stoppedAfterHead()) {
    check(!exchange.failure().has_value(), "an answer decided by its head is no failure");
  }

  const bool stoppedAfterHead = exchange.stoppedAfterHead();
  const nimbrel::Result<nimbrel::HttpAnswer> answer = std::move(exchange).finish();
  if (!answer.ok()) {
    check(!answer.error().message.empty(), "a failure says why");
    return 0;
  }
  const nimbrel::HttpAnswer& got = answer.value();
  check(got.status >= 100 && got.status <= 999, "a status is three digits");
  check(got.body.size() <= nimbrel::kMaxResponseBody, "no body over the limit is ever returned");
  if (body == nimbrel::BodyHandling::kSkip || stoppedAfterHead) {
    check(got.body.empty(), "a skipped body is never read");
  }
  if (got.status != 200) check(got.body.empty(), "only the body of a 200 is read");
  return 0;
}
