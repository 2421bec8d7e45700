#include "net/http/http_exchange.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace nimbrel {
namespace {

// Feeds `head` line by line and then `body` (already without chunked framing, as libcurl hands it
// over) in pieces of `pieceSize` bytes, stopping where the exchange says so.
Result<HttpAnswer> feed(std::string_view head, std::string_view body, std::size_t pieceSize,
                        BodyHandling handling = BodyHandling::kRead, bool tunnel = false) {
  HttpExchange exchange(handling, tunnel);
  bool goOn = true;
  while (goOn && !head.empty()) {
    const std::size_t length = head.find('\n') + 1;
    goOn = exchange.onHeaderLine(head.substr(0, length));
    head.remove_prefix(length);
  }
  while (goOn && !body.empty()) {
    const std::size_t length = std::min(pieceSize, body.size());
    goOn = exchange.onBodyData(body.substr(0, length));
    body.remove_prefix(length);
  }
  return std::move(exchange).finish();
}

// Only chunked is taken off by the transport: a body under any other transfer coding is still
// coded, and its bytes must never become a value.
TEST(HttpExchange, FailsOnATransferCodingOtherThanChunked) {
  const std::string gzipBytes("\x1f\x8b\x08\x00i-1", 7);
  const struct {
    std::string field;
    bool accepted;
  } cases[] = {
      {"Transfer-Encoding: chunked\r\n", true},
      {"Transfer-Encoding: Chunked \r\n", true},
      {"Transfer-Encoding: gzip, chunked\r\n", false},
      {"Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", false},
      {"Transfer-Encoding: deflate\r\n", false},
      {"Transfer-Encoding: x-custom, chunked\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    for (const std::size_t pieceSize : {std::size_t{1}, gzipBytes.size()}) {
      const Result<HttpAnswer> answer =
          feed("HTTP/1.1 200 OK\r\n" + c.field + "\r\n", gzipBytes, pieceSize);
      if (c.accepted) {
        ASSERT_TRUE(answer.ok()) << answer.error().message;
        EXPECT_EQ(answer.value().body, gzipBytes);
      } else {
        ASSERT_FALSE(answer.ok()) << "coded bytes handed back as a value";
        EXPECT_EQ(answer.error().kind, ErrorKind::kMalformed);
        EXPECT_TRUE(answer.error().message.starts_with("unsupported transfer coding \""))
            << answer.error().message;
      }
    }
  }
  // A status that is only tested reads no body, coded or not.
  const Result<HttpAnswer> probed =
      feed("HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n", gzipBytes, 1, BodyHandling::kSkip);
  ASSERT_TRUE(probed.ok()) << probed.error().message;
  EXPECT_EQ(probed.value().status, 200);
}

// Each failure carries its kind, so that callers never read libcurl's or zlib's words.
TEST(HttpExchange, FailuresCarryTheirKind) {
  const struct {
    std::string name;
    std::string head;
    std::string body;
    bool tunnel;
    ErrorKind kind;
  } cases[] = {
      {"over the limit", "HTTP/1.1 200 OK\r\n\r\n", std::string(kMaxResponseBody + 1, 'a'), false,
       ErrorKind::kTooLarge},
      {"not gzip", "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n\r\n", "plain", false,
       ErrorKind::kMalformed},
      {"malformed status line", "HTTP/1.1 2x0 OK\r\n\r\n", "", false, ErrorKind::kMalformed},
      {"CONNECT refused", "HTTP/1.1 403 Forbidden\r\n\r\n", "", true, ErrorKind::kRefused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<HttpAnswer> answer = feed(c.head, c.body, 4096, BodyHandling::kRead, c.tunnel);
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error().kind, c.kind) << answer.error().message;
  }
}

}  // namespace
}  // namespace nimbrel
