#include "base/log_text.h"

#include <gtest/gtest.h>

#include <string>

#include "base/text.h"

namespace nimbrel {
namespace {

TEST(EscapeForLog, EscapesWhatCouldEndForgeOrRewriteALine) {
  const struct {
    std::string text;
    std::string expected;
  } cases[] = {
      // Ordinary values, backslashes and non-ASCII text included, stay as they are.
      {"i-0abc 192.0.2.7 us-east-1", "i-0abc 192.0.2.7 us-east-1"},
      {R"(C:\path "quoted")", R"(C:\path "quoted")"},
      {"北京 é\xc2\xa0😀", "北京 é\xc2\xa0😀"},
      // A line feed cannot start a forged entry, nor a carriage return overwrite this one.
      {"x\n2024/05/01 13:45:07 上报状态: ID=forged",
       R"(x\n2024/05/01 13:45:07 上报状态: ID=forged)"},
      {"ok\rforged", R"(ok\rforged)"},
      {std::string("a\0b\tc", 5), R"(a\x00b\tc)"},
      {"\x1b[2J\x1b]0;title\x07\x7f", R"(\x1b[2J\x1b]0;title\x07\x7f)"},
      // C1 controls (CSI, NEL), line separators and bidirectional overrides.
      {"\xc2\x9b"
       "31m\xc2\x85",
       R"(\u009b31m\u0085)"},
      {"a\xe2\x80\xa8"
       "b\xe2\x80\xa9",
       R"(a\u2028b\u2029)"},
      {"\xe2\x80\xae"
       "cba\xe2\x81\xa6",
       R"(\u202ecba\u2066)"},
      // Invalid UTF-8, byte by byte: stray continuation, truncated and overlong sequences.
      {"\x80z\xe4\xb8z\xc0\xaf", R"(\x80z\xe4\xb8z\xc0\xaf)"},
      {"", ""},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(quote(text));
    EXPECT_EQ(escapeForLog(text), expected);
  }
}

TEST(EscapeForLog, KeepsLineFeedsOnlyWhenAsked) {
  const std::string document = "label: x\r\nid:\x1b[1m\n";
  EXPECT_EQ(escapeForLog(document, LineFeeds::kKeep), "label: x\\r\nid:\\x1b[1m\n");
  EXPECT_EQ(escapeForLog(document), R"(label: x\r\nid:\x1b[1m\n)");
}

TEST(URLForLog, MasksThePasswordAndEscapes) {
  EXPECT_EQ(urlForLog("http://user:s3cret@192.0.2.1:8080/next"),
            "http://user:xxxxx@192.0.2.1:8080/next");
  EXPECT_EQ(urlForLog("http://host/a\nb"), R"(http://host/a\nb)");
  EXPECT_EQ(urlForLog("http://host/plain"), "http://host/plain");
}

}  // namespace
}  // namespace nimbrel
