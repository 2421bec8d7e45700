/*
 * Checks from small tables how a status line's code is read and which header names and values are
 * accepted. Each line goes through statusLineCode and responseStatus, which must agree. A refused
 * line gives 0 from the first and nullopt from the second.
 */
#include "net/http/http_head.h"

#include <gtest/gtest.h>

namespace nimbrel {
namespace {

// One rule for every status line: the metadata client's answers, a proxy's answer to CONNECT and
// the answer to a WebSocket upgrade.
TEST(StatusLineCode, ReadsExactlyThreeDigitsAfterTheVersion) {
  const std::pair<std::string, int> cases[] = {
      {"HTTP/1.1 200 OK\r\n", 200},
      {"HTTP/1.1 404 Not Found", 404},
      {"HTTP/1.0 101\n", 101},
      {"HTTP/1.1 204", 204},
      {"HTTP/1.1 200\t", 0},
      {"HTTP/1.1 2000 OK", 0},
      {"HTTP/1.1 20 OK", 0},
      {"HTTP/1.1  200 OK", 0},
      {"HTTP/1.1 2x0 OK", 0},
      {"HTTP/2 200", 0},
      {"HTTP/1.x 200 OK", 0},
      {"ICY 200 OK", 0},
      {"", 0},
  };
  for (const auto& [line, code] : cases) {
    SCOPED_TRACE(line);
    EXPECT_EQ(statusLineCode(line), code);
    HTTPHead head;
    // The head holds its start line without the line ending; where the case has none,
    // find_first_of gives npos and substr keeps the whole line.
    head.startLine = line.substr(0, line.find_first_of("\r\n"));
    EXPECT_EQ(responseStatus(head), code == 0 ? std::nullopt : std::optional<int>(code));
  }
}

TEST(HeaderValue, RefusesControlCharactersButTab) {
  EXPECT_TRUE(isValidHeaderValue("a\tb c~\x80"));
  // The length 3 keeps the NUL inside the string, which would otherwise end at "a".
  for (const std::string& bad : {std::string("a\nb"), std::string("a\rb"), std::string("a\0b", 3),
                                 std::string("\x01"), std::string("a\x7f")}) {
    EXPECT_FALSE(isValidHeaderValue(bad)) << ::testing::PrintToString(bad);
  }
  EXPECT_TRUE(isValidHeaderName("X-Aws-Ec2-Metadata-Token"));
  EXPECT_FALSE(isValidHeaderName(""));
  EXPECT_FALSE(isValidHeaderName("Bad Name"));
  EXPECT_FALSE(isValidHeaderName("Bad:Name"));
}

}  // namespace
}  // namespace nimbrel
