#include "base/text.h"

#include <gtest/gtest.h>

namespace nimbrel {
namespace {

TEST(TrimSpace, RemovesUnicodeWhiteSpaceAtBothEnds) {
  const std::pair<std::string, std::string> cases[] = {
      {" \t\n\v\f\r x y \r\n", "x y"},
      {"\xC2\x85\xC2\xA0"
       "v"
       "\xE3\x80\x80\xE2\x80\x8A",
       "v"},  // U+0085 U+00A0 .. U+3000 U+200A
      {"\xE2\x80\x8B"
       "v",
       "\xE2\x80\x8B"
       "v"},  // U+200B is not white space
      {"\xA0"
       "v\xC2",
       "\xA0"
       "v\xC2"},  // stray bytes are not white space
      {"   ", ""},
      {"", ""},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(trimSpace(text), expected) << quote(text);
}

TEST(ASCIIHelpers, TrimAndCompareOnlyWhatTheirRulesName) {
  EXPECT_EQ(trimBlanks(" \t v a l \t "), "v a l");
  EXPECT_EQ(trimBlanks("\r\nv\n"), "\r\nv\n");  // line ends are no blanks
  EXPECT_EQ(trimBlanks(" \t"), "");
  EXPECT_EQ(trimASCIISpace("\r\n\t .example.com \n"), ".example.com");
  EXPECT_EQ(trimASCIISpace("\v.example.com\f"), "\v.example.com\f");

  EXPECT_TRUE(equalsIgnoringCase("WebSocket", "websocket"));
  EXPECT_FALSE(equalsIgnoringCase("websocket", "websockets"));
  // Only letters have a case: '@' and '`' differ by the case bit and still differ.
  EXPECT_FALSE(equalsIgnoringCase("@", "`"));
  EXPECT_FALSE(equalsIgnoringCase("\xC4", "\xE4"));
  EXPECT_TRUE(startsWithIgnoringCase("LOCATION: /next", "location:"));
  EXPECT_FALSE(startsWithIgnoringCase("Location\x1a /next", "location:"));
  EXPECT_FALSE(startsWithIgnoringCase("Loc", "location:"));
  EXPECT_EQ(lowerASCII("SOCKS5H://Proxy\xC4"), "socks5h://proxy\xC4");

  for (const char c : std::string_view("!#$%&'*+-.^_`|~09azAZ")) {
    EXPECT_TRUE(isTokenCharacter(static_cast<unsigned char>(c))) << c;
  }
  for (const char c : std::string_view(" \t\"(),/:;<=>?@[\\]{}\x7f\x80\xff\0", 23)) {
    EXPECT_FALSE(isTokenCharacter(static_cast<unsigned char>(c))) << static_cast<int>(c);
  }
}

TEST(Quote, EscapesAsGoQuotingDoes) {
  const std::pair<std::string, std::string> cases[] = {
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\t\r\x02\x7f", R"("\t\r\x02\x7f")"},
      {"中\xc2\x85\xff", R"("中\u0085\xff")"},
      {"\xe2\x80\xa8 \xf0\x9f\x98\x80", R"("\u2028 😀")"},
      // Every space but U+0020 is escaped, and so are format characters.
      {"a\xc2\xa0"
       "b\xe3\x80\x80"
       "c",
       R"("a\u00a0b\u3000c")"},
      {"\xc2\xad\xe2\x80\x8b\xef\xbb\xbf\xe2\x80\xae", R"("\u00ad\u200b\ufeff\u202e")"},
      // Private use and unassigned code points, in both planes.
      {"\xee\x80\x80\xcd\xb8", R"("\ue000\u0378")"},
      {"\xf3\xb0\x80\x80\xf4\x8f\xbf\xbf", R"("\U000f0000\U0010ffff")"},
      // Letters, marks, numbers, punctuation and symbols stay as they are.
      {"e\xcc\x81 \xd9\xa3 \xe3\x80\x82 \xe2\x82\xac \xf0\x90\x8d\x88 \xef\xbf\xbd",
       "\"e\xcc\x81 \xd9\xa3 \xe3\x80\x82 \xe2\x82\xac \xf0\x90\x8d\x88 \xef\xbf\xbd\""},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(quote(text), expected) << expected;
}

}  // namespace
}  // namespace nimbrel
