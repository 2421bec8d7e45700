#include "net/http/http_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <map>

#include "support/child_process.h"
#include "support/fake_metadata_server.h"
#include "support/one_answer_proxy.h"
#include "support/test_environment.h"

namespace nimbrel {
namespace {

using namespace std::chrono_literals;
using testing::environmentOf;
using testing::FakeMetadataServer;
using testing::FakeResponse;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::OneAnswerProxy;
using ::testing::StartsWith;

const std::string kUserAgentLine = "User-Agent: Nimbrel/" NIMBREL_VERSION "\r\n";

// The deflate coding (zlib format) of `size` zero bytes.
std::string zlibOfZeros(std::size_t size) {
  const std::string zeros(size, '\0');
  uLongf length = compressBound(zeros.size());
  std::string out(length, '\0');
  EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(out.data()), &length,
                      reinterpret_cast<const Bytef*>(zeros.data()), zeros.size(), 9),
            Z_OK);
  out.resize(length);
  return out;
}

class HttpClientTest : public ::testing::Test {
 protected:
  std::string url(const std::string& path) const { return "http://" + fake.baseAddress() + path; }
  std::string hostLine() const { return "Host: " + fake.baseAddress() + "\r\n"; }

  FakeMetadataServer fake;
  HttpClient client{5s, environmentOf({})};
};

// The request on the wire is exactly what the metadata services expect: canonical header names,
// our User-Agent, gzip asked for, no Accept header, and a PUT without body but with its length.
TEST_F(HttpClientTest, SendsExactlyTheNamedHeaders) {
  struct Case {
    std::string name;
    bool put;
    std::vector<HttpHeader> headers;
    std::string expectedLines;  // after the request line, Host, User-Agent and Accept-Encoding
  };
  const std::vector<Case> cases = {
      {"plain GET", false, {}, "\r\n"},
      {"canonical name, value trimmed of blanks and tabs",
       false,
       {{"x-aws-ec2-metadata-token", " \tAQAE tok\t "}},
       "X-Aws-Ec2-Metadata-Token: AQAE tok\r\n\r\n"},
      {"tab inside a value is kept",
       false,
       {{"metadata-token", "a\tb"}},
       "Metadata-Token: a\tb\r\n\r\n"},
      {"empty value still sent", false, {{"Metadata-Token", ""}}, "Metadata-Token:\r\n\r\n"},
      {"PUT with length 0",
       true,
       {{"X-aws-ec2-metadata-token-ttl-seconds", "21600"}},
       "X-Aws-Ec2-Metadata-Token-Ttl-Seconds: 21600\r\nContent-Length: 0\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = fake.requests().size();
    auto response = c.put ? client.put(url("/p"), c.headers) : client.get(url("/p"), c.headers);
    ASSERT_TRUE(response.ok()) << response.error().message;
    EXPECT_EQ(response.value().status, 404);
    const auto requests = fake.requests();
    ASSERT_EQ(requests.size(), before + 1);
    EXPECT_EQ(requests.back().head, std::string(c.put ? "PUT" : "GET") + " /p HTTP/1.1\r\n" +
                                        hostLine() + kUserAgentLine + "Accept-Encoding: gzip\r\n" +
                                        c.expectedLines);
    EXPECT_EQ(requests.back().body, "");
  }
  EXPECT_EQ(fake.connectionsAccepted(), 1) << "one client keeps its connection open";
}

// A value that could end the header line is an injection: it is refused before anything is sent.
TEST_F(HttpClientTest, RefusesControlCharactersInHeaderValues) {
  for (const std::string& value :
       std::vector<std::string>{"tok\n", "tok\r\nX-Injected: 1", std::string("a\0b", 3),
                                std::string("\x01"), std::string("a\x7f")}) {
    SCOPED_TRACE(::testing::PrintToString(value));
    for (bool put : {false, true}) {
      const std::vector<HttpHeader> headers = {{"x-aws-ec2-metadata-token", value}};
      auto response = put ? client.put(url("/t"), headers) : client.get(url("/t"), headers);
      ASSERT_FALSE(response.ok());
      EXPECT_EQ(response.error().message,
                std::string(put ? "Put" : "Get") + " \"" + url("/t") +
                    "\": http: invalid header field value for \"X-Aws-Ec2-Metadata-Token\"");
    }
  }
  EXPECT_EQ(fake.connectionsAccepted(), 0);
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(HttpClientTest, DecodesGzipBodies) {
  fake.script("/g", FakeResponse(200, "i-0123456789abcdef0\n").gzipped());
  auto response = client.get(url("/g"));
  ASSERT_TRUE(response.ok()) << response.error().message;
  EXPECT_EQ(response.value().status, 200);
  EXPECT_EQ(response.value().body, "i-0123456789abcdef0\n");
}

TEST_F(HttpClientTest, FollowsRedirects) {
  struct Case {
    std::string name;
    bool put;
    int status;
    std::string location;
    std::vector<std::string> expectedLines;
  };
  const std::vector<Case> cases = {
      {"relative 302 GET", false, 302, "/to", {"GET /from", "GET /to"}},
      {"absolute 301 GET", false, 301, "{base}/to", {"GET /from", "GET /to"}},
      {"303 turns a PUT into a GET", true, 303, "/to", {"PUT /from", "GET /to"}},
      {"302 turns a PUT into a GET", true, 302, "to", {"PUT /from", "GET /to"}},
      {"307 keeps the PUT", true, 307, "/to", {"PUT /from", "PUT /to"}},
      {"308 keeps the PUT", true, 308, "/to", {"PUT /from", "PUT /to"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMetadataServer server;
    std::string location = c.location;
    if (location.starts_with("{base}")) location.replace(0, 6, "http://" + server.baseAddress());
    server.script("/from", FakeResponse(c.status, "moved").withHeader("Location", location));
    server.script("/to", FakeResponse(200, "there"));
    HttpClient redirected(5s, environmentOf({}));
    const std::vector<HttpHeader> headers = {{"Metadata-Token", "t"}};
    const std::string from = "http://" + server.baseAddress() + "/from";
    auto response = c.put ? redirected.put(from, headers) : redirected.get(from, headers);
    ASSERT_TRUE(response.ok()) << response.error().message;
    EXPECT_EQ(response.value().status, 200);
    EXPECT_EQ(response.value().body, "there");
    EXPECT_EQ(server.requestLines(), c.expectedLines);
    for (const auto& request : server.requests()) EXPECT_EQ(request.header("Metadata-Token"), "t");
    EXPECT_EQ(server.requests().back().hasHeader("Content-Length"), c.put && c.status >= 307);
  }
}

// An answer whose header block starts with a folded line, after an answer on the same client:
// the request fails and the client goes on.
TEST_F(HttpClientTest, SurvivesAFoldedFirstHeaderLine) {
  fake.script("/p", FakeResponse(200, "first").withHeader("Foo", "bar"));
  ASSERT_TRUE(client.get(url("/p")).ok());
  OneAnswerProxy folded("HTTP/1.1 200 OK\r\n Folded: 1\r\nContent-Length: 2\r\n\r\nok");
  auto response = client.get(folded.url() + "/x");
  ASSERT_FALSE(response.ok());
  EXPECT_EQ(response.error().message, "Get \"" + folded.url() + "/x\": malformed HTTP header");
  auto again = client.get(url("/p"));
  ASSERT_TRUE(again.ok()) << again.error().message;
  EXPECT_EQ(again.value().body, "first");
}

TEST_F(HttpClientTest, StopsAfterTenRedirects) {
  fake.script("/loop", FakeResponse(302).withHeader("Location", "/loop"));
  auto response = client.get(url("/loop"));
  ASSERT_FALSE(response.ok());
  EXPECT_EQ(response.error().message, "Get \"" + url("/loop") + "\": stopped after 10 redirects");
  EXPECT_EQ(fake.requests().size(), 11u);
}

// A Location may carry a password and bytes of any kind; errors show neither raw.
TEST_F(HttpClientTest, ErrorsMaskAndEscapeWhatALocationHolds) {
  const std::string closed = "127.0.0.1:" + std::to_string(testing::freeLoopbackPort()) + "/next";
  fake.script("/to-closed",
              FakeResponse(302).withHeader("Location", "http://agent:s3cret@" + closed));
  auto response = client.get(url("/to-closed"));
  ASSERT_FALSE(response.ok());
  EXPECT_THAT(response.error().message, StartsWith("Get \"http://agent:xxxxx@" + closed + "\": "));
  EXPECT_THAT(response.error().message, Not(HasSubstr("s3cret")));

  fake.script("/to-bad",
              FakeResponse(302).withHeader("Location", "http://agent:s3cret@[::1\x1b[2J/\xff"));
  auto bad = client.get(url("/to-bad"));
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(
      bad.error().message,
      StartsWith("Get \"" + url("/to-bad") +
                 R"(": failed to parse Location header "http://agent:xxxxx@[::1\x1b[2J/\xff": )"));
  EXPECT_THAT(bad.error().message, Not(HasSubstr("s3cret")));
}

// A redirect to another host (or port, or scheme) leaves the caller's headers behind: they hold
// the metadata token, which is for the metadata service alone. They go again to the first
// request's own origin.
TEST_F(HttpClientTest, ARedirectToAnotherHostLeavesTheHeadersBehind) {
  FakeMetadataServer other;
  other.script("/to", FakeResponse(200, "there"));
  fake.script("/to", FakeResponse(200, "here"));
  const struct {
    std::string location;
    std::vector<std::string> expected;  // the requests to each fake, with the token they carried
  } cases[] = {
      {"http://" + other.baseAddress() + "/to", {"GET /from Metadata-Token=t", "other: GET /to"}},
      {"http://localhost:" + std::to_string(fake.port()) + "/to",
       {"GET /from Metadata-Token=t", "GET /to"}},
      {"http://" + other.baseAddress() + "/back",
       {"GET /from Metadata-Token=t", "GET /home Metadata-Token=t", "other: GET /back"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location);
    FakeMetadataServer from;
    from.script("/from", FakeResponse(302).withHeader("Location", c.location));
    from.script("/home", FakeResponse(200, "home"));
    other.script("/back", FakeResponse(302).withHeader("Location",
                                                       "http://" + from.baseAddress() + "/home"));
    HttpClient redirected(5s, environmentOf({}));
    const std::size_t fakeBefore = fake.requests().size();
    const std::size_t otherBefore = other.requests().size();
    auto response =
        redirected.get("http://" + from.baseAddress() + "/from", {{"Metadata-Token", "t"}});
    ASSERT_TRUE(response.ok()) << response.error().message;
    EXPECT_EQ(response.value().status, 200);
    // The requests each fake saw: the first one's, then the other's, then this fixture's.
    std::vector<std::string> seen = testing::describeRequests(from.requests(), {"Metadata-Token"});
    auto otherRequests = other.requests();
    otherRequests.erase(otherRequests.begin(), otherRequests.begin() + otherBefore);
    for (const std::string& line : testing::describeRequests(otherRequests, {"Metadata-Token"})) {
      seen.push_back("other: " + line);
    }
    auto fakeRequests = fake.requests();
    fakeRequests.erase(fakeRequests.begin(), fakeRequests.begin() + fakeBefore);
    for (const std::string& line : testing::describeRequests(fakeRequests, {"Metadata-Token"})) {
      seen.push_back(line);
    }
    EXPECT_EQ(seen, c.expected);
  }
}

// Only a 200 is read: any other answer is decided by its status alone, at once, however slowly
// (or never) its body arrives, and its body is never returned.
TEST_F(HttpClientTest, TheStatusDecidesAtOnce) {
  for (int status : {404, 401, 500, 201, 302}) {
    SCOPED_TRACE(status);
    FakeMetadataServer server;
    server.script("/slow", FakeResponse(status).endless("x", 50ms));
    server.script("/whole", FakeResponse(status, "not read"));
    HttpClient impatient(1s, environmentOf({}));
    const std::string base = "http://" + server.baseAddress();
    for (const std::string path : {"/slow", "/whole"}) {
      auto response = impatient.get(base + path);
      ASSERT_TRUE(response.ok()) << response.error().message;
      EXPECT_EQ(response.value().status, status);
      EXPECT_EQ(response.value().body, "");
    }
  }
}

// No answer can make a body larger than kMaxResponseBody, whatever its coding: the request fails
// as soon as the limit is passed, and nothing beyond it is held.
TEST_F(HttpClientTest, BoundsTheBody) {
  const std::string tooLarge =
      "response body larger than " + std::to_string(kMaxResponseBody) + " bytes";
  const struct {
    std::string name;
    FakeResponse answer;
    std::string expectedError;  // "" for success
  } cases[] = {
      {"exactly the limit", FakeResponse(200, std::string(kMaxResponseBody, 'a')), ""},
      {"one byte over the limit", FakeResponse(200, std::string(kMaxResponseBody + 1, 'a')),
       tooLarge},
      {"gzip that decodes to over the limit",
       FakeResponse(200, testing::gzipOfZeros(kMaxResponseBody + 1))
           .withHeader("Content-Encoding", "gzip"),
       tooLarge},
      {"twice-gzipped bomb (256 MiB)",
       FakeResponse(200, testing::gzipCompress(testing::gzipOfZeros(std::size_t{256} << 20)))
           .withHeader("Content-Encoding", "gzip"),
       tooLarge},
      {"endless plain body", FakeResponse(200).endless(std::string(16 * 1024, 'x')), tooLarge},
      {"endless gzip-coded body",
       FakeResponse(200).endless(std::string(4096, 'x')).withHeader("Content-Encoding", "gzip"),
       "invalid gzip body"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMetadataServer server;
    server.script("/big", c.answer);
    HttpClient bounded(2s, environmentOf({}));
    const std::string target = "http://" + server.baseAddress() + "/big";
    auto response = bounded.get(target);
    if (c.expectedError.empty()) {
      ASSERT_TRUE(response.ok()) << response.error().message;
      EXPECT_EQ(response.value().body.size(), kMaxResponseBody);
    } else {
      ASSERT_FALSE(response.ok()) << response.value().body.size() << " bytes returned";
      EXPECT_THAT(response.error().message,
                  StartsWith("Get \"" + target + "\": " + c.expectedError));
      EXPECT_EQ(response.error().kind,
                c.expectedError == tooLarge ? ErrorKind::kTooLarge : ErrorKind::kMalformed);
    }
  }
}

// gzip is the only coding asked for and the only one decoded: a body in any other comes back as
// it came (and counts against the limit as it came), however far it would unpack.
TEST_F(HttpClientTest, HandsBackCodingsNotAskedFor) {
  const std::pair<std::string, std::string> cases[] = {
      {"zstd", testing::zstdOfZeros(512)},  // 64 MiB unpacked
      {"br", std::string("\x1b\xff\xff\x7f\x00\x00\x00\x00", 8)},
      {"deflate", zlibOfZeros(std::size_t{16} << 20)},
      {"gzip, gzip", testing::gzipCompress(testing::gzipCompress("i-1"))},
      {"compress", "\x1f\x9d\x90i-1"},
  };
  for (const auto& [coding, bytes] : cases) {
    SCOPED_TRACE(coding);
    ASSERT_LE(bytes.size(), kMaxResponseBody);
    FakeMetadataServer server;
    server.script("/coded", FakeResponse(200, bytes).withHeader("Content-Encoding", coding));
    HttpClient plain(2s, environmentOf({}));
    auto response = plain.get("http://" + server.baseAddress() + "/coded");
    ASSERT_TRUE(response.ok()) << response.error().message;
    // Compared without printing: a decoded body would flood the output.
    EXPECT_TRUE(response.value().body == bytes) << response.value().body.size() << " bytes";
  }
}

TEST_F(HttpClientTest, TimeOutCoversTheWholeExchange) {
  struct Case {
    std::string name;
    FakeResponse answer;
    std::string expectedReason;
  };
  const std::vector<Case> cases = {
      {"no answer", FakeResponse(200, "late").delayed(60s),
       "(time-out exceeded while awaiting headers)"},
      {"headers but no body", FakeResponse(200, "late").bodyDelayed(60s),
       "(time-out exceeded while reading the body)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMetadataServer server;
    server.script("/slow", c.answer);
    server.script("/fast", FakeResponse(200, "ok"));
    HttpClient impatient(100ms, environmentOf({}));
    const std::string base = "http://" + server.baseAddress();
    auto response = impatient.get(base + "/slow");
    ASSERT_FALSE(response.ok());
    EXPECT_THAT(response.error().message, StartsWith("Get \"" + base + "/slow\": "));
    EXPECT_THAT(response.error().message, HasSubstr(c.expectedReason));
    EXPECT_EQ(response.error().kind, ErrorKind::kTimeout);
    // The same client carries on over a new connection.
    auto next = impatient.get(base + "/fast");
    ASSERT_TRUE(next.ok()) << next.error().message;
    EXPECT_EQ(next.value().body, "ok");
    EXPECT_EQ(server.connectionsAccepted(), 2);
  }
}

TEST_F(HttpClientTest, SkippedBodyIsNotAwaited) {
  fake.script("/probe", FakeResponse(200, "never").bodyDelayed(60s));
  HttpClient prober(2s, environmentOf({}));
  auto response = prober.get(url("/probe"), {}, BodyHandling::kSkip);
  ASSERT_TRUE(response.ok()) << response.error().message;
  EXPECT_EQ(response.value().status, 200);
  EXPECT_EQ(response.value().body, "");
}

TEST_F(HttpClientTest, TransportErrorsNameMethodAndURL) {
  const std::string closed = "http://127.0.0.1:" + std::to_string(testing::freeLoopbackPort());
  auto response = client.get(closed + "/metadata/v1/id");
  ASSERT_FALSE(response.ok());
  EXPECT_THAT(response.error().message, StartsWith("Get \"" + closed + "/metadata/v1/id\": "));
  EXPECT_EQ(response.error().kind, ErrorKind::kRefused);

  fake.script("/hang", FakeResponse().hungUp());
  auto hung = client.put(url("/hang"));
  ASSERT_FALSE(hung.ok());
  EXPECT_THAT(hung.error().message, StartsWith("Put \"" + url("/hang") + "\": "));
}

// The proxy comes from the injected variables; the fake answers as a forward proxy. A redirect to
// a loopback address is then fetched directly: the proxy is chosen anew for every hop.
TEST_F(HttpClientTest, UsesTheProxyFromTheEnvironmentPerHop) {
  fake.script("/latest/meta-data/", FakeResponse(302).withHeader("Location", url("/direct")));
  fake.script("/direct", FakeResponse(200, "direct"));
  HttpClient proxied(5s,
                     environmentOf({{"http_proxy", "http://user:p%40ss@" + fake.baseAddress()}}));
  auto response = proxied.get("http://metadata.invalid/latest/meta-data/",
                              {{"x-aws-ec2-metadata-token", "tok"}});
  ASSERT_TRUE(response.ok()) << response.error().message;
  EXPECT_EQ(response.value().body, "direct");
  const auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].head,
            "GET http://metadata.invalid/latest/meta-data/ HTTP/1.1\r\n"
            "Host: metadata.invalid\r\n"
            "Proxy-Authorization: Basic dXNlcjpwQHNz\r\n" +
                kUserAgentLine +
                "Accept-Encoding: gzip\r\n"
                "X-Aws-Ec2-Metadata-Token: tok\r\n\r\n");
  EXPECT_EQ(requests[1].target, "/direct");
  EXPECT_FALSE(requests[1].hasHeader("Proxy-Authorization"));
  EXPECT_FALSE(requests[1].hasHeader("X-Aws-Ec2-Metadata-Token")) << "another host";
}

TEST_F(HttpClientTest, NamesAnUnreachableProxy) {
  const std::string closed = "127.0.0.1:" + std::to_string(testing::freeLoopbackPort());
  HttpClient proxied(5s, environmentOf({{"HTTP_PROXY", closed}}));
  auto response = proxied.put("http://metadata.invalid/latest/api/token");
  ASSERT_FALSE(response.ok());
  EXPECT_THAT(response.error().message,
              StartsWith("Put \"http://metadata.invalid/latest/api/token\": proxy connect: "));
  EXPECT_EQ(response.error().kind, ErrorKind::kRefused);
}

// The metadata client and the WebSocket client apply a proxy by one rule: an http proxy gets
// credentials only with both a user and a password, and only http and socks5 proxies serve.
TEST_F(HttpClientTest, AppliesTheProxyByTheSharedRule) {
  fake.script("/x", FakeResponse(200, "proxied"));
  const struct {
    std::string proxy;
    std::string authorization;  // the Proxy-Authorization sent, "" for none
  } cases[] = {
      {"http://user:p%40ss@" + fake.baseAddress(), "Basic dXNlcjpwQHNz"},
      {"http://user:@" + fake.baseAddress(), "Basic dXNlcjo="},
      {"http://user@" + fake.baseAddress(), ""},
      {"http://:pass@" + fake.baseAddress(), ""},
      {"http://:@" + fake.baseAddress(), ""},
      {fake.baseAddress(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.proxy);
    HttpClient proxied(5s, environmentOf({{"http_proxy", c.proxy}}));
    auto response = proxied.get("http://metadata.invalid/x");
    ASSERT_TRUE(response.ok()) << response.error().message;
    EXPECT_EQ(response.value().body, "proxied");
    const auto requests = fake.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().target, "http://metadata.invalid/x");
    EXPECT_EQ(requests.back().header("Proxy-Authorization"), c.authorization);
  }
  for (const std::string scheme : {"ftp", "https", "socks5h", "socks4"}) {
    SCOPED_TRACE(scheme);
    HttpClient proxied(5s, environmentOf({{"http_proxy", scheme + "://" + fake.baseAddress()}}));
    auto response = proxied.get("http://metadata.invalid/x");
    ASSERT_FALSE(response.ok());
    EXPECT_EQ(response.error().message,
              "Get \"http://metadata.invalid/x\": proxy: unknown scheme: " + scheme);
  }
}

// Only our selection decides: the process's own no_proxy (which libcurl would read by itself)
// changes nothing when the injected environment names a proxy.
TEST_F(HttpClientTest, LibcurlNeverReadsTheProxyVariablesItself) {
  fake.script("/x", FakeResponse(200, "proxied"));
  ASSERT_EQ(setenv("no_proxy", "*", 1), 0);
  ASSERT_EQ(setenv("NO_PROXY", "*", 1), 0);
  HttpClient proxied(5s, environmentOf({{"http_proxy", fake.proxyURL()}}));
  auto response = proxied.get("http://metadata.invalid/x");
  unsetenv("no_proxy");
  unsetenv("NO_PROXY");
  ASSERT_TRUE(response.ok()) << response.error().message;
  EXPECT_EQ(response.value().body, "proxied");
}

// The same through the process's real environment, where libcurl would look itself: entries our
// rules reject, and a lower-case no_proxy beside NO_PROXY, send nothing direct. (The tests run in
// a network namespace with only loopback: a request sent direct would fail, not leave.)
TEST_F(HttpClientTest, OnlyOurSelectionDecidesInTheRealEnvironment) {
  const std::string target = "http://169.254.169.254/latest/meta-data/instance-id";
  fake.script("/latest/meta-data/instance-id", FakeResponse(200, "i-1"));
  const std::vector<std::map<std::string, std::string>> cases = {
      {{"NO_PROXY", "169.254.0.0/08"}},
      {{"NO_PROXY", "example.com"}, {"no_proxy", "169.254.169.254"}},
      {{"NO_PROXY", "example.com"}, {"no_proxy", "*"}},
  };
  for (const auto& variables : cases) {
    SCOPED_TRACE(::testing::PrintToString(variables));
    auto all = variables;
    all["HTTP_PROXY"] = fake.proxyURL();
    const testing::ScopedProcessEnvironment environment(all);
    HttpClient proxied(2s, processEnvironment());
    auto response = proxied.get(target);
    ASSERT_TRUE(response.ok()) << response.error().message;
    EXPECT_EQ(response.value().body, "i-1");
    EXPECT_EQ(fake.requests().back().target, target);
  }
}

// A request that goes through a tunnel (https through an http proxy) goes only when the proxy
// answers CONNECT with 200.
TEST(HttpClientTunnelTest, OnlyA200OpensTheTunnel) {
  const struct {
    std::string answer;
    std::string expected;
  } cases[] = {
      {"HTTP/1.1 204 No Content\r\n\r\n", "proxy connect: No Content"},
      {"HTTP/1.1 201\r\n\r\n", "proxy connect: proxy answered CONNECT with status 201"},
      {"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n", "proxy connect: Forbidden"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    OneAnswerProxy proxy(c.answer);
    HttpClient tunnelled(2s, environmentOf({{"HTTPS_PROXY", proxy.url()}}));
    auto response = tunnelled.get("https://metadata.invalid/x", {{"Metadata-Token", "t"}});
    ASSERT_FALSE(response.ok());
    EXPECT_EQ(response.error().message, "Get \"https://metadata.invalid/x\": " + c.expected);
    EXPECT_EQ(response.error().kind, ErrorKind::kRefused);
  }
}

// A body under a transfer coding other than chunked comes off the wire still coded: its bytes
// must never become a value (they were once reported as the instance ID).
TEST(HttpClientCodingTest, FailsOnATransferCodingNotAskedFor) {
  const std::string gzipped = testing::gzipCompress("i-0123456789abcdef0");
  char size[16];
  std::snprintf(size, sizeof size, "%zx\r\n", gzipped.size());
  OneAnswerProxy service("HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n" +
                         std::string(size) + gzipped + "\r\n0\r\n\r\n");
  HttpClient client(2s, environmentOf({}));
  const std::string target = service.url() + "/latest/meta-data/instance-id";
  auto response = client.get(target);
  ASSERT_FALSE(response.ok()) << "handed back: " << response.value().body.size() << " bytes";
  EXPECT_EQ(response.error().message,
            "Get \"" + target + "\": unsupported transfer coding \"gzip, chunked\"");
  EXPECT_EQ(response.error().kind, ErrorKind::kMalformed);
}

TEST_F(HttpClientTest, RefusesAProxyOfAnUnknownScheme) {
  HttpClient proxied(5s, environmentOf({{"http_proxy", "ftp://" + fake.baseAddress()}}));
  auto response = proxied.get("http://metadata.invalid/x");
  ASSERT_FALSE(response.ok());
  EXPECT_THAT(response.error().message, StartsWith("Get \"http://metadata.invalid/x\": "));
  EXPECT_THAT(response.error().message, HasSubstr("ftp"));
  EXPECT_EQ(fake.connectionsAccepted(), 0);
}

TEST(CanonicalHeaderNameTest, UpperCasesWordStarts) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"x-aws-ec2-metadata-token", "X-Aws-Ec2-Metadata-Token"},
      {"METADATA-TOKEN-EXPIRY-SECONDS", "Metadata-Token-Expiry-Seconds"},
      {"user-agent", "User-Agent"},
      {"-x", "-X"},
      {"bad name", "bad name"},
  };
  for (const auto& [name, canonical] : cases) EXPECT_EQ(canonicalHeaderName(name), canonical);
}

}  // namespace
}  // namespace nimbrel
