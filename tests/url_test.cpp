#include "base/url.h"

#include <gtest/gtest.h>

namespace nimbrel {
namespace {

struct ParsedCase {
  std::string input;
  std::string scheme, host, hostname, port, path, requestURI, serialised;
};

TEST(ParseURLTest, SplitsAndReserialises) {
  const ParsedCase cases[] = {
      {"ws://127.0.0.1:8080/ws", "ws", "127.0.0.1:8080", "127.0.0.1", "8080", "/ws", "/ws",
       "ws://127.0.0.1:8080/ws"},
      {"WSS://Example.com", "wss", "Example.com", "Example.com", "", "", "/", "wss://Example.com"},
      {"ws://[::1]:9000/a?b=c#frag", "ws", "[::1]:9000", "::1", "9000", "/a", "/a?b=c",
       "ws://[::1]:9000/a?b=c#frag"},
      {"ws://[fe80::1%25eth0]/", "ws", "[fe80::1%25eth0]", "fe80::1%eth0", "", "/", "/",
       "ws://[fe80::1%25eth0]/"},
      {"ws://h:/p%20q/r s?x=1 2", "ws", "h:", "h", "", "/p%20q/r s", "/p%20q/r%20s?x=1%202",
       "ws://h:/p%20q/r%20s?x=1%202"},
      {"ws://h/?", "ws", "h", "h", "", "/", "/?", "ws://h/?"},
      {"ws:opaque", "ws", "", "", "", "opaque", "opaque", "ws:opaque"},
  };
  for (const ParsedCase& c : cases) {
    SCOPED_TRACE(c.input);
    Result<URL> url = parseURL(c.input);
    ASSERT_TRUE(url.ok()) << url.error().message;
    EXPECT_EQ(url.value().scheme, c.scheme);
    EXPECT_EQ(url.value().host, c.host);
    EXPECT_EQ(url.value().hostname(), c.hostname);
    EXPECT_EQ(url.value().port(), c.port);
    EXPECT_EQ(url.value().path, c.path);
    EXPECT_EQ(url.value().requestURI(), c.requestURI);
    EXPECT_EQ(url.value().toString(), c.serialised);
    Result<URL> again = parseURL(url.value().toString());
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again.value().toString(), c.serialised);
  }
}

TEST(ParseURLTest, DecodesUserInformation) {
  Result<URL> url = parseURL("wss://us%40er:p%3Ass@host/ws");
  ASSERT_TRUE(url.ok());
  EXPECT_TRUE(url.value().hasUserInfo);
  EXPECT_EQ(url.value().user, "us@er");
  EXPECT_TRUE(url.value().hasPassword);
  EXPECT_EQ(url.value().password, "p:ss");
  EXPECT_EQ(url.value().host, "host");
  EXPECT_EQ(url.value().toString(), "wss://us%40er:p%3Ass@host/ws");
}

TEST(ParseURLTest, RefusesMalformedText) {
  const std::pair<std::string, std::string> cases[] = {
      {"ws://[::1", R"(parse "ws://[::1": missing ']' in host)"},
      {"ws://a%zz", R"(parse "ws://a%zz": invalid URL escape in host)"},
      {"ws://a/%4", R"(parse "ws://a/%4": invalid URL escape in path)"},
      {"ws://a/#%g1", R"(parse "ws://a/#%g1": invalid URL escape in fragment)"},
      {"ws://h:x", R"(parse "ws://h:x": invalid port after host)"},
      {"ws://[::1]x/", R"(parse "ws://[::1]x/": invalid port after host)"},
      {std::string("ws://a\x01"), R"(parse "ws://a\x01": invalid control character in URL)"},
      {"ws://a/\x7f\n", R"(parse "ws://a/\x7f\n": invalid control character in URL)"},
      {"ws://a b/", R"(parse "ws://a b/": invalid character in host name)"},
      {"ws://u\"@h/", R"(parse "ws://u\"@h/": invalid userinfo)"},
      {"://h", R"(parse "://h": missing protocol scheme)"},
      {"1:2/ws", R"(parse "1:2/ws": first path segment in URL cannot contain colon)"},
  };
  for (const auto& [input, expected] : cases) {
    SCOPED_TRACE(input);
    Result<URL> url = parseURL(input);
    ASSERT_FALSE(url.ok());
    EXPECT_EQ(url.error().message, expected);
  }
}

TEST(MaskURLPassword, HidesOnlyThePassword) {
  const std::pair<const char*, const char*> cases[] = {
      {"wss://u:p@h:1/x?q#f", "wss://u:xxxxx@h:1/x?q#f"},
      {"ws://u@h/ws", "ws://u@h/ws"},
      {"ws://h/p@x:y", "ws://h/p@x:y"},  // an at sign in the path is no user information
      {"ws://u:p:q@h", "ws://u:xxxxx@h"},
      {"ws://a:b@c@d/", "ws://a:xxxxx@d/"},
      {"u:secret@h/ws", "u:xxxxx@h/ws"},
      {"ws://u:secret@[::1", "ws://u:xxxxx@[::1"},
      {"ws://u:@h", "ws://u:xxxxx@h"},
      {"u:p@h/ws?next=http://x", "u:xxxxx@h/ws?next=http://x"},  // no scheme at the start
  };
  for (const auto& [url, masked] : cases) EXPECT_EQ(maskURLPassword(url), masked) << url;
}

// A password holding a delimiter ('/', '?', '#', '@') or a bad escape, written unescaped: no
// parser can tell where it ends, so neither the masked text nor a parse error may show any piece
// of it, whether the text parses or not.
TEST(MaskURLPassword, HidesAPasswordHoldingADelimiter) {
  struct Case {
    const char* url;
    const char* masked;
    const char* piece;  // a piece of the password that nothing may show
  };
  const Case cases[] = {
      {"http://admin:Tr0ub4dor/3#x@10.9.9.9:3128", "http://admin:xxxxx@10.9.9.9:3128", "Tr0ub"},
      {"ws://u:3128/pw@monitor:8080/ws", "ws://u:xxxxx@monitor:8080/ws", "3128"},
      {"ws://u:se?cret@h/ws", "ws://u:xxxxx@h/ws", "cret"},
      {"ws://u:se@cr/et@h/ws", "ws://u:xxxxx@h/ws", "cr/et"},
      {"ws://u:se%zzcret@h/ws", "ws://u:xxxxx@h/ws", "%zz"},
      {"ws://u:pa ss/x@h", "ws://u:xxxxx@h", "ss/x"},
      {"u:Tr0ub/4dor@10.9.9.9:3128", "u:xxxxx@10.9.9.9:3128", "Tr0ub"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(maskURLPassword(c.url), c.masked);
    const Result<URL> parsed = parseURL(c.url);
    if (!parsed.ok()) {
      EXPECT_EQ(parsed.error().message.find(c.piece), std::string::npos) << parsed.error().message;
    }
  }
  const Result<URL> escape = parseURL("ws://u:se%zzcret@h/ws");
  ASSERT_FALSE(escape.ok());
  EXPECT_EQ(escape.error().message, R"(parse "ws://u:xxxxx@h/ws": invalid URL escape in password)");
}

}  // namespace
}  // namespace nimbrel
