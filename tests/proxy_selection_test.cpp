#include "net/http/proxy_selection.h"

#include <gtest/gtest.h>

#include <map>

#include "net/http/curl_proxy.h"
#include "support/test_environment.h"

namespace nimbrel {
namespace {

using testing::environmentOf;

struct SelectionCase {
  const char* name;
  std::map<std::string, std::string> environment;
  bool secure;
  const char* host;
  const char* port;
  const char* expected;  // curlProxyAddress with the proxy's own scheme, or "" for direct
};

TEST(ProxySelection, FollowsTheStandardVariables) {
  const SelectionCase cases[] = {
      {"no variable", {}, false, "example.org", "80", ""},
      {"http_proxy for ws",
       {{"http_proxy", "http://proxy:3128"}},
       false,
       "example.org",
       "80",
       "http://proxy:3128"},
      {"upper case first",
       {{"HTTP_PROXY", "http://upper:1"}, {"http_proxy", "http://lower:2"}},
       false,
       "example.org",
       "80",
       "http://upper:1"},
      {"empty upper case counts as unset",
       {{"HTTP_PROXY", ""}, {"http_proxy", "http://lower:2"}},
       false,
       "example.org",
       "80",
       "http://lower:2"},
      {"https_proxy for wss only",
       {{"http_proxy", "http://plain:1"}},
       true,
       "example.org",
       "443",
       ""},
      {"HTTPS_PROXY for wss",
       {{"HTTPS_PROXY", "socks5://s:1080"}},
       true,
       "example.org",
       "443",
       "socks5://s:1080"},
      {"no scheme means http",
       {{"http_proxy", "127.0.0.1:3128"}},
       false,
       "example.org",
       "80",
       "http://127.0.0.1:3128"},
      {"scheme is lower-cased",
       {{"http_proxy", "SOCKS5://s:9"}},
       false,
       "example.org",
       "80",
       "socks5://s:9"},
      {"missing port gets the scheme's",
       {{"http_proxy", "http://proxy"}},
       false,
       "example.org",
       "80",
       "http://proxy:80"},
      {"localhost never proxied", {{"http_proxy", "http://proxy:1"}}, false, "localhost", "80", ""},
      {"127.0.0.0/8 never proxied",
       {{"http_proxy", "http://proxy:1"}},
       false,
       "127.9.8.7",
       "80",
       ""},
      {"::1 never proxied", {{"http_proxy", "http://proxy:1"}}, false, "::1", "80", ""},
      {"link-local is proxied",
       {{"http_proxy", "http://proxy:1"}},
       false,
       "169.254.0.1",
       "80",
       "http://proxy:1"},
      {"no_proxy star", {{"http_proxy", "http://p:1"}, {"no_proxy", "*"}}, false, "a.b", "80", ""},
      {"no_proxy domain and subdomain",
       {{"http_proxy", "http://p:1"}, {"NO_PROXY", "b.org"}},
       false,
       "a.b.org",
       "80",
       ""},
      {"no_proxy domain itself",
       {{"http_proxy", "http://p:1"}, {"NO_PROXY", "b.org"}},
       false,
       "b.org",
       "80",
       ""},
      {"no_proxy is not a bare suffix",
       {{"http_proxy", "http://p:1"}, {"NO_PROXY", "b.org"}},
       false,
       "ab.org",
       "80",
       "http://p:1"},
      {"leading dot only subdomains",
       {{"http_proxy", "http://p:1"}, {"NO_PROXY", ".b.org"}},
       false,
       "b.org",
       "80",
       "http://p:1"},
      {"entry with port",
       {{"http_proxy", "http://p:1"}, {"NO_PROXY", "x.org:8080, B.ORG:80"}},
       false,
       "b.org",
       "80",
       ""},
      {"entry with other port",
       {{"http_proxy", "http://p:1"}, {"NO_PROXY", "b.org:8080"}},
       false,
       "b.org",
       "80",
       "http://p:1"},
      {"CIDR",
       {{"http_proxy", "http://p:1"}, {"no_proxy", "10.0.0.0/8"}},
       false,
       "10.1.2.3",
       "80",
       ""},
      {"CIDR miss",
       {{"http_proxy", "http://p:1"}, {"no_proxy", "10.0.0.0/8"}},
       false,
       "11.1.2.3",
       "80",
       "http://p:1"},
      {"CIDR prefix with leading zeros is no range",
       {{"http_proxy", "http://p:1"}, {"no_proxy", "10.0.0.0/00008"}},
       false,
       "11.1.2.3",
       "80",
       "http://p:1"},
      {"CIDR prefix past the address size",
       {{"http_proxy", "http://p:1"}, {"no_proxy", "0.0.0.0/33"}},
       false,
       "11.1.2.3",
       "80",
       "http://p:1"},
      {"IP entry",
       {{"http_proxy", "http://p:1"}, {"no_proxy", "169.254.169.1"}},
       false,
       "169.254.169.1",
       "80",
       ""},
      {"IPv6 proxy host",
       {{"http_proxy", "http://[fd00::1]:3128"}},
       false,
       "example.org",
       "80",
       "http://[fd00::1]:3128"},
  };
  for (const SelectionCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto selected = selectProxy(c.secure, c.host, c.port, environmentOf(c.environment));
    ASSERT_TRUE(selected.ok()) << selected.error().message;
    const std::string address =
        selected.value() ? curlProxyAddress(*selected.value(), selected.value()->scheme) : "";
    EXPECT_EQ(address, c.expected);
  }
}

TEST(ProxySelection, DecodesCredentials) {
  const auto selected = selectProxy(false, "example.org", "80",
                                    environmentOf({{"http_proxy", "http://us%40er:p%3Ass@p:1"}}));
  ASSERT_TRUE(selected.ok() && selected.value());
  EXPECT_EQ(selected.value()->user, "us@er");
  EXPECT_EQ(selected.value()->password, "p:ss");
  EXPECT_TRUE(selected.value()->hasPassword);

  // Without a scheme the text is still an address with user information.
  const auto noScheme = selectProxy(false, "example.org", "80",
                                    environmentOf({{"http_proxy", "us%65r:pw@10.0.0.1:3128"}}));
  ASSERT_TRUE(noScheme.ok() && noScheme.value()) << noScheme.error().message;
  EXPECT_EQ(noScheme.value()->scheme, "http");
  EXPECT_EQ(noScheme.value()->user, "user");
  EXPECT_EQ(noScheme.value()->password, "pw");
  EXPECT_EQ(noScheme.value()->host, "10.0.0.1");
  EXPECT_EQ(noScheme.value()->port, "3128");

  const auto userOnly =
      selectProxy(false, "example.org", "80", environmentOf({{"http_proxy", "http://user@p:1"}}));
  ASSERT_TRUE(userOnly.ok() && userOnly.value());
  EXPECT_FALSE(userOnly.value()->hasPassword);
}

TEST(ProxySelection, RefusesAProxyThatDoesNotParse) {
  for (const char* bad : {"http://p:port", "http://[fd00::1", "http://u:%zz@p:1"}) {
    SCOPED_TRACE(bad);
    const auto selected =
        selectProxy(false, "example.org", "80", environmentOf({{"http_proxy", bad}}));
    ASSERT_FALSE(selected.ok());
    EXPECT_EQ(selected.error().message.rfind("invalid proxy address", 0), 0u);
  }
  // The error reaches the log: it says why, and never shows the password.
  const std::pair<const char*, const char*> cases[] = {
      {"http://p:port", R"(invalid proxy address "http://p:port": invalid port after host)"},
      {"http://[fd00::1", R"(invalid proxy address "http://[fd00::1": missing ']' in host)"},
      {"http://u:secret@", R"(invalid proxy address "http://u:xxxxx@": missing host)"},
      {"http://u:secret@p:x",
       R"(invalid proxy address "http://u:xxxxx@p:x": invalid port after host)"},
      // A password holding a delimiter is not found by a parser: it is masked all the same.
      {"http://admin:Tr0ub4dor/3#x@10.9.9.9:3128",
       R"(invalid proxy address "http://admin:xxxxx@10.9.9.9:3128": invalid port after host)"},
      {"admin:Tr0ub4dor/3@10.9.9.9:3128",
       R"(invalid proxy address "admin:xxxxx@10.9.9.9:3128": invalid port after host)"},
      {"//p:1/?to=http://q", R"(invalid proxy address "//p:1/?to=http://q": missing scheme)"},
  };
  for (const auto& [bad, expected] : cases) {
    SCOPED_TRACE(bad);
    const auto selected =
        selectProxy(false, "example.org", "80", environmentOf({{"http_proxy", bad}}));
    ASSERT_FALSE(selected.ok());
    EXPECT_EQ(selected.error().message, expected);
  }
}

}  // namespace
}  // namespace nimbrel
