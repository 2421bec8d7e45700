/*
 * Table-driven checks of how the agent picks its WebSocket server address and what it logs about
 * the choice. Each case puts a -url value into Options and a map of variables into an Environment,
 * so the process environment is not touched. getWebSocketURL is checked for its result and its log
 * line, and resolveWebSocketURL must agree with it on the same input. The built-in default and the
 * normalisation step are then checked alone.
 */
#include "agent/server_url.h"

#include <gtest/gtest.h>

#include <map>

#include "support/fake_metadata_server.h"
#include "support/log_capture.h"
#include "support/test_environment.h"

namespace nimbrel {
namespace {

TEST(GetWebSocketURL, TakesTheFirstSourceThatIsSet) {
  struct Case {
    const char* url;  // -url
    std::map<std::string, std::string> environment;
    const char* expected;
    std::string logged;  // "" for nothing
  };
  // Kept in a named string because the last case stores its c_str() in `expected`, which must stay
  // valid while the loop runs.
  const std::string fallback = defaultWebSocketURL();
  const Case cases[] = {
      {"host:9000", {{"BASE_URL", "http://b"}, {"WS_URL", "ws://w"}}, "ws://host:9000/ws", ""},
      {"wss://h/x", {}, "wss://h/x", ""},
      {"http://h/x", {}, "http://h/x", ""},
      {"",
       {{"BASE_URL", "https://example.org"}},
       "wss://example.org/ws",
       "使用环境变量BASE_URL构建WebSocket URL: wss://example.org/ws"},
      {"",
       {{"BASE_URL", "http://example.org/"}},
       "ws://example.org//ws",
       "使用环境变量BASE_URL构建WebSocket URL: ws://example.org//ws"},
      {"",
       {{"BASE_URL", "example.org:9000"}},
       "ws://example.org:9000/ws/ws",
       "使用环境变量BASE_URL构建WebSocket URL: example.org:9000/ws"},
      // The replacements look anywhere in the text, first occurrence only.
      {"",
       {{"BASE_URL", "x-http://a"}},
       "x-ws://a/ws",
       "使用环境变量BASE_URL构建WebSocket URL: x-ws://a/ws"},
      {"",
       {{"BASE_URL", "https://u:secret@h"}, {"WS_URL", "ws://w"}},
       "wss://u:secret@h/ws",
       "使用环境变量BASE_URL构建WebSocket URL: wss://u:xxxxx@h/ws"},
      {"",
       {{"BASE_URL", ""}, {"WS_URL", "ws://w:1/p"}},
       "ws://w:1/p",
       "使用环境变量WS_URL: ws://w:1/p"},
      {"", {{"WS_URL", "u:secret@w"}}, "ws://u:secret@w/ws", "使用环境变量WS_URL: u:xxxxx@w"},
      {"", {{"WS_URL", "WS://upper"}}, "WS://upper", "使用环境变量WS_URL: WS://upper"},
      // A variable can hold any byte; the log line stays one line.
      {"",
       {{"WS_URL", "ws://w/\nforged\x1b[2J"}},
       "ws://w/\nforged\x1b[2J",
       R"(使用环境变量WS_URL: ws://w/\nforged\x1b[2J)"},
      {"", {{"WS_URL", ""}}, fallback.c_str(), "使用默认WebSocket URL: " + fallback},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    // A new capture for each case, so lines logged by an earlier case cannot satisfy or spoil this
    // one.
    testing::LogCapture log;
    Options opts;
    opts.WSURL = c.url;
    EXPECT_EQ(getWebSocketURL(opts, testing::environmentOf(c.environment)), c.expected);
    const std::vector<std::string> expectedLog =
        c.logged.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.logged};
    // Comparing the whole list also fails on an extra line, and for a -url case it demands that
    // nothing is logged.
    EXPECT_EQ(log.messages(), expectedLog);
    // The returned URL keeps its password, but the log must show "xxxxx" in its place.
    EXPECT_EQ(log.text().find("secret"), std::string::npos);
  }
}

TEST(ResolveWebSocketURL, NamesTheSourceAndLogsNothing) {
  struct Case {
    const char* url;
    std::map<std::string, std::string> environment;
    ServerURLSource source;
    std::string shown;
  };
  const Case cases[] = {
      {"h:1", {{"BASE_URL", "http://b"}}, ServerURLSource::kOption, ""},
      {"",
       {{"BASE_URL", "http://b"}, {"WS_URL", "ws://w"}},
       ServerURLSource::kBaseURL,
       "ws://b/ws"},
      {"", {{"BASE_URL", ""}, {"WS_URL", "ws://w"}}, ServerURLSource::kWSURL, "ws://w"},
      {"", {}, ServerURLSource::kDefault, defaultWebSocketURL()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    testing::LogCapture log;
    Options opts;
    opts.WSURL = c.url;
    const Environment environment = testing::environmentOf(c.environment);
    const ResolvedServerURL resolved = resolveWebSocketURL(opts, environment);
    EXPECT_EQ(resolved.url, getWebSocketURL(opts, environment));
    EXPECT_EQ(resolved.source, c.source);
    EXPECT_EQ(resolved.shown, c.shown);
    // Both functions run under the same capture. With a variable or the default, getWebSocketURL
    // writes one line, so a line from resolveWebSocketURL would make two.
    EXPECT_LE(log.messages().size(), 1u);  // getWebSocketURL's line only
  }
}

TEST(DefaultWebSocketURL, UsesTheBuiltInAddressOnPort8080) {
  EXPECT_EQ(defaultWebSocketURL(),
            std::string("ws://") + NIMBREL_DEFAULT_SERVER_ADDRESS + ":8080/ws");
}

TEST(NormalizeURL, AddsSchemeAndPathOnlyWithoutAScheme) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"ws://a", "ws://a"},
      {"wss://a", "wss://a"},
      {"http://a", "http://a"},
      {"a:1", "ws://a:1/ws"},
      {"a/b", "ws://a/b/ws"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(normalizeURL(input), expected) << input;
}

}  // namespace
}  // namespace nimbrel
