// Who may read the fleet: the login -web-users asks of the page, the API and the metrics (never of
// /healthz or the agents), its users read again on SIGHUP, and -web-listen giving them an address
// of their own.

#include <crypt.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <csignal>
#include <fstream>
#include <thread>

#include "base/base64.h"
#include "net/websocket/websocket_client.h"
#include "receiver/receiver.h"
#include "receiver/trust/login_throttle.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/outside_world.h"
#include "support/receiver_environment.h"
#include "support/test_environment.h"
#include "support/websocket_test_peers.h"

namespace nimbrel::receiver {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

// Makes a hash the users file takes. The cost of 4 is the lowest bcrypt allows, which keeps these
// logins quick. Given no random bytes, libcrypt draws the salt itself, so two calls with the same
// password give different strings.
std::string bcryptHash(const std::string& password) {
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  EXPECT_NE(crypt_gensalt_rn("$2b$", 4, nullptr, 0, setting, sizeof setting), nullptr);
  crypt_data data{};
  return crypt_rn(password.c_str(), setting, &data, sizeof data);
}

// Adds no colon and checks for none, so basic("viewer") makes a well-formed header that holds no
// user and password pair.
std::string basic(const std::string& userAndPassword) {
  return "Basic " + base64Encode(userAndPassword);
}

// One GET on a connection of its own, with an Authorization header when `authorization` is not
// empty. Asynchronous, so that the deadline holds: a receiver that does not answer within 10 s
// makes it throw.
http::response<http::string_body> get(std::uint16_t port, const std::string& target,
                                      const std::string& authorization = "") {
  asio::io_context io;
  beast::tcp_stream stream(io);
  // Set once and not renewed: connecting, writing and reading share the same 10 s.
  stream.expires_after(10s);
  http::request<http::empty_body> request(http::verb::get, target, 11);
  request.set(http::field::host, "127.0.0.1");
  if (!authorization.empty()) request.set(http::field::authorization, authorization);
  beast::flat_buffer buffer;
  http::response<http::string_body> response;
  // The handlers below take these locals by reference. That holds because they run inside
  // io.run(), before this frame is left.
  beast::error_code failed;
  stream.async_connect(
      asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
      [&](beast::error_code connected) {
        // An assignment, not a comparison: it keeps the step's error for the throw below and, on
        // an error, starts no further step, so that io.run() runs out of work and returns.
        if ((failed = connected)) return;
        http::async_write(stream, request, [&](beast::error_code written, std::size_t) {
          if ((failed = written)) return;
          http::async_read(stream, buffer, response,
                           [&](beast::error_code read, std::size_t) { failed = read; });
        });
      });
  io.run();
  if (failed) throw beast::system_error(failed);
  return response;
}

// The status of the answer to a WebSocket opening on `path` of `port`: 101 when it is taken.
int openWebSocket(std::uint16_t port, const std::string& path) {
  asio::io_context io;
  beast::tcp_stream stream(io);
  stream.expires_after(10s);
  stream.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  http::request<http::empty_body> request(http::verb::get, path, 11);
  request.set(http::field::host, "127.0.0.1");
  request.set(http::field::connection, "Upgrade");
  request.set(http::field::upgrade, "websocket");
  request.set(http::field::sec_websocket_version, "13");
  request.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
  http::write(stream, request);
  beast::flat_buffer buffer;
  http::response_parser<http::empty_body> response;
  // Only the header is read: after a 101 no HTTP body follows, and of a refusal the status is
  // enough.
  http::read_header(stream, buffer, response);
  return response.get().result_int();
}

std::uint16_t portOf(const std::string& url) {
  // The last colon, since the scheme has one too. std::stoi stops at the first character that is
  // no digit, so a URL ending in ":8080/" gives 8080.
  const std::size_t colon = url.rfind(':');
  return static_cast<std::uint16_t>(std::stoi(url.substr(colon + 1)));
}

// Runs one receiver inside the test process. A test writes its files and sets `steadyClock_`
// first, then calls start(). Members are destroyed in reverse order, so `receiver_` goes before
// the directory its files are in, and `directory_` has to precede `users_`, which is built from
// its path.
class WebLoginServingTest : public ::testing::Test {
 protected:
  void start(ReceiverOptions options) {
    // Replaces whatever address the caller gave. Port 0 lets the system choose a free one, which
    // receiver_->port() tells afterwards.
    options.listen = "127.0.0.1:0";
    options.quiet = true;
    options_ = std::move(options);
    ReceiverEnvironment environment = testing::receiverEnvironment();
    if (steadyClock_) environment.steadyClock = steadyClock_;
    auto started = Receiver::start(options_, std::move(environment));
    ASSERT_TRUE(started.ok()) << started.error().message;
    receiver_ = std::move(started).value();
  }

  void writeUsers(const std::string& text) {
    // The temporary stream is closed, and so flushed, at the end of this statement: the file is
    // complete when its mode is set.
    std::ofstream(users_) << text;
    chmod(users_.c_str(), 0600);
  }

  testing::TemporaryDirectory directory_;
  const std::string users_ = directory_.path() + "/web-users";
  SteadyClock steadyClock_;  // the system's unless a test holds its own
  ReceiverOptions options_;
  std::unique_ptr<Receiver> receiver_;
};

// Refusals come first, then what needs no login, then the logins let in. The order matters for the
// counter: the refusals leave it at 25, and the metrics read near the end must still say 25, as
// good logins add nothing.
TEST_F(WebLoginServingTest, ThePageAPIAndMetricsAskForAListedUserAndHealthzAndAgentsDoNot) {
  writeUsers("viewer:" + bcryptHash("correct horse") + "\nprometheus:" + bcryptHash("scrape"));
  // A second between two refusals: none is held back by the throttle.
  std::atomic<SteadyTime> steadyNow{std::chrono::steady_clock::now()};
  steadyClock_ = [&] { return steadyNow.load(); };
  ReceiverOptions options;
  options.webUsers = users_;
  start(options);
  const std::uint16_t port = receiver_->port();

  // One for each way to fail: no header, a wrong password, a right password under an unknown name,
  // no colon, another scheme, and text that is not base64.
  const std::string wrong[] = {"",
                               basic("viewer:wrong"),
                               basic("nobody:correct horse"),
                               basic("viewer"),
                               "Bearer correct horse",
                               "Basic ???"};
  for (const char* target :
       {"/", "/api/instances", "/api/events?limit=5", "/metrics", "/missing"}) {
    for (const std::string& authorization : wrong) {
      SCOPED_TRACE(std::string(target) + " with " + authorization);
      // The clock moves only here, before the request, so the first one too comes a full refill
      // after the start. The 30 requests advance it by 30 refill periods.
      steadyNow = steadyNow.load() + LoginThrottle::kRefill;
      const auto refused = get(port, target, authorization);
      EXPECT_EQ(refused.result_int(), 401);
      EXPECT_EQ(refused[http::field::www_authenticate],
                "Basic realm=\"nimbrel-receiver\", charset=\"UTF-8\"");
      EXPECT_EQ(refused.body(), "Unauthorized\n");
    }
  }
  // Every wrong one but the request without a header.
  EXPECT_EQ(receiver_->metrics().loginsFailed(), 5U * 5U);

  EXPECT_EQ(get(port, "/healthz").result_int(), 200);
  const OutsideWorld world = testing::outsideWorldWith(testing::environmentOf({}));
  auto agent =
      dialWebSocket(parseURL(receiver_->webSocketURL()).value(), WebSocketDialLimits{}, world);
  ASSERT_TRUE(agent.ok()) << agent.error().message;
  ASSERT_TRUE(agent.value()
                  ->writeText(encodeReportJSON({"i-1", "t3.micro", "u1", "a1", "192.0.2.7",
                                                "eu-west-1", "2024-05-01T13:45:07Z", ""}))
                  .ok());
  // writeText() returning says only that the report was sent; the receiver takes it on its own
  // threads, so the fleet has to be polled.
  ASSERT_TRUE(eventually([&] { return receiver_->fleet().size() == 1; }));

  // /missing gives 404 here where it gave 401 above: the login is settled before the path, so a
  // stranger cannot learn which paths exist.
  const struct {
    const char* target;
    const char* login;
    int status;
  } allowed[] = {
      {"/", "viewer:correct horse", 200},
      {"/api/instances", "viewer:correct horse", 200},  // remembered now
      {"/metrics", "prometheus:scrape", 200},
      {"/metrics", "prometheus:scrape", 200},
      {"/missing", "viewer:correct horse", 404},
  };
  for (const auto& c : allowed) {
    SCOPED_TRACE(c.target);
    const auto answer = get(port, c.target, basic(c.login));
    EXPECT_EQ(answer.result_int(), c.status);
    if (std::string(c.target) == "/api/instances") {
      EXPECT_NE(answer.body().find("\"instance_id\":\"i-1\""), std::string::npos) << answer.body();
    }
    if (std::string(c.target) == "/metrics") {
      EXPECT_NE(answer.body().find("nimbrel_web_logins_failed_total 25\n"), std::string::npos);
    }
  }
}

// A viewer -web-accounts names sees their accounts only, by every path: the API, its CSV (which
// comes chunked) and the counts; the metrics are refused them. A reload that cannot be parsed
// keeps the limits as they were.
TEST_F(WebLoginServingTest, AViewerLimitedToAnAccountSeesOnlyIt) {
  writeUsers("alice:" + bcryptHash("a") + "\nroot:" + bcryptHash("r"));
  const std::string accounts = directory_.path() + "/web-accounts";
  std::ofstream(accounts) << "# alice runs a1\nalice a1\n";
  ReceiverOptions options;
  options.webUsers = users_;
  options.webAccounts = accounts;
  start(options);
  const std::uint16_t port = receiver_->port();
  const OutsideWorld world = testing::outsideWorldWith(testing::environmentOf({}));
  // Both reports carry the instance ID i-1. That the fleet grows to 2 shows that an instance is
  // known by account and ID together, and a filter that looked at the ID alone would fail below.
  for (const char* account : {"a1", "a2"}) {
    auto agent =
        dialWebSocket(parseURL(receiver_->webSocketURL()).value(), WebSocketDialLimits{}, world);
    ASSERT_TRUE(agent.ok()) << agent.error().message;
    ASSERT_TRUE(agent.value()
                    ->writeText(encodeReportJSON({"i-1", "t3.micro", "u1", account, "192.0.2.7",
                                                  "eu-west-1", "2024-05-01T13:45:07Z", ""}))
                    .ok());
  }
  ASSERT_TRUE(eventually([&] { return receiver_->fleet().size() == 2; }));

  const auto alice = [port](const std::string& target) {
    return get(port, target, basic("alice:a"));
  };
  const auto listed = alice("/api/instances");
  EXPECT_EQ(listed.result_int(), 200);
  EXPECT_NE(listed.body().find("\"account_id\":\"a1\""), std::string::npos) << listed.body();
  // Searches the whole body, so no other value in the reports may contain "a2".
  EXPECT_EQ(listed.body().find("a2"), std::string::npos) << listed.body();
  EXPECT_NE(listed.body().find("\"counts\":{\"reporting\":1,"), std::string::npos);
  const auto csv = alice("/api/instances?format=csv");
  EXPECT_EQ(csv.result_int(), 200);
  EXPECT_TRUE(csv.chunked());
  EXPECT_EQ(csv[http::field::content_type], "text/csv; charset=utf-8");
  EXPECT_NE(csv.body().find("\r\na1,i-1,t3.micro,"), std::string::npos) << csv.body();
  EXPECT_EQ(csv.body().find("a2"), std::string::npos) << csv.body();
  // Asking for an account she may not see must give the very answer of an instance that does not
  // exist, or the difference would tell her that a2 has an i-1.
  EXPECT_EQ(alice("/api/events?account=a2&instance=i-1").body(),
            alice("/api/events?account=a1&instance=i-none").body());
  EXPECT_EQ(alice("/metrics").result_int(), 403);
  // A viewer the file does not name sees every account.
  const auto everything = get(port, "/api/instances?format=csv", basic("root:r"));
  EXPECT_NE(everything.body().find("\r\na2,i-1,"), std::string::npos) << everything.body();
  EXPECT_EQ(get(port, "/metrics", basic("root:r")).result_int(), 200);

  // The limit moves from a1 to a2. No wait follows reload(), so the new limits have to be in force
  // when it returns.
  std::ofstream(accounts) << "alice a2\n";
  receiver_->reload();
  EXPECT_EQ(alice("/api/instances").body().find("\"a1\""), std::string::npos);
  // A name without an account cannot be parsed. Were the file taken as empty instead, alice would
  // be named nowhere and see every account; that a1 stays hidden shows that the limits of the last
  // good file still hold.
  std::ofstream(accounts) << "alice\n";
  receiver_->reload();
  EXPECT_EQ(alice("/api/instances").body().find("\"a1\""), std::string::npos);
}

TEST_F(WebLoginServingTest, ALoginIsCheckedOffTheNetworkThread) {
  // One network thread, and a steady clock that holds its third caller after it is armed: a
  // wrong password asks it on the network thread (is the login held back?), then where the check
  // runs, before bcrypt and after it. A check on the network thread would hold every other
  // connection with it.
  writeUsers("viewer:" + bcryptHash("correct horse"));
  std::atomic<int> armed{0};
  std::atomic<bool> held{false};
  std::atomic<bool> released{false};
  ReceiverEnvironment environment = testing::receiverEnvironment();
  environment.threads = 1;
  environment.sweepPeriod = std::chrono::hours(1);
  environment.steadyClock = [&] {
    // Armed with 3, the calls find 3, 2 and 1, and the one that finds 1 stays here. fetch_sub lets
    // exactly one caller see that 1, even when two threads ask at once.
    if (armed.load() > 0 && armed.fetch_sub(1) == 1) {
      held = true;
      while (!released) std::this_thread::yield();
    }
    return std::chrono::steady_clock::now();
  };
  ReceiverOptions options;
  options.webUsers = users_;
  options.listen = "127.0.0.1:0";
  options.quiet = true;
  options_ = options;
  auto started = Receiver::start(options_, std::move(environment));
  ASSERT_TRUE(started.ok()) << started.error().message;
  receiver_ = std::move(started).value();
  const std::uint16_t port = receiver_->port();

  // Armed only once the receiver runs, so that clock calls made while starting are not among the
  // three.
  armed = 3;
  int refused = 0;
  {
    std::thread guesser([&] {
      try {
        refused = get(port, "/metrics", basic("viewer:guess")).result_int();
      } catch (const std::exception&) {
        // An exception that left the thread's function would end the whole test program; -1 makes
        // the last check fail instead.
        refused = -1;
      }
    });
    // The clock is released however the checks end, a throw included.
    struct Release {
      std::atomic<bool>& released;
      std::thread& guesser;
      // Runs before `guesser` is destroyed, as a std::thread still joinable then calls
      // std::terminate. The flag is set before the join, since the guesser waits for an answer
      // that waits for the clock; the other way round the join would last until get() gives up.
      ~Release() {
        released = true;
        guesser.join();
      }
    } release{released, guesser};
    // Without this wait the requests below could be answered before the check is under way, and
    // would prove nothing.
    ASSERT_TRUE(eventually([&] { return held.load(); }));
    // The one network thread must be free to serve this, and then an agent's upgrade and report,
    // while the password check stands still.
    EXPECT_EQ(get(port, "/healthz").result_int(), 200);
    const OutsideWorld world = testing::outsideWorldWith(testing::environmentOf({}));
    auto agent =
        dialWebSocket(parseURL(receiver_->webSocketURL()).value(), WebSocketDialLimits{}, world);
    ASSERT_TRUE(agent.ok()) << agent.error().message;
    ASSERT_TRUE(agent.value()
                    ->writeText(encodeReportJSON({"i-1", "t3.micro", "u1", "a1", "192.0.2.7",
                                                  "eu-west-1", "2024-05-01T13:45:07Z", ""}))
                    .ok());
    EXPECT_TRUE(eventually([&] { return receiver_->metrics().reportsReceived() == 1; }));
  }
  EXPECT_EQ(refused, 401);
}

// No users file here: the address alone decides what is served. The system chooses both ports, so
// the test learns them from the receiver.
TEST_F(WebLoginServingTest, WebListenGivesThePageAPIAndMetricsAnAddressOfTheirOwn) {
  ReceiverOptions options;
  options.webListen = "127.0.0.1:0";
  start(options);
  const std::uint16_t agents = receiver_->port();
  const std::uint16_t web = portOf(receiver_->pageURL());
  ASSERT_NE(agents, web);
  EXPECT_EQ(portOf(receiver_->webSocketURL().substr(0, receiver_->webSocketURL().rfind('/'))),
            agents);

  const struct {
    const char* target;
    int onAgents;
    int onWeb;
  } cases[] = {
      {"/", 404, 200},        {"/api/instances", 404, 200}, {"/api/events", 404, 200},
      {"/metrics", 404, 200}, {"/missing", 404, 404},       {"/healthz", 200, 200},
      {"/ws", 400, 400},  // the WebSocket path takes upgrades only
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(get(agents, c.target).result_int(), c.onAgents);
    EXPECT_EQ(get(web, c.target).result_int(), c.onWeb);
  }
  // The table's plain GET of /ws gets 400 on both ports; a real upgrade tells them apart, and only
  // the agents' port takes it.
  EXPECT_EQ(openWebSocket(agents, "/ws"), 101);
  EXPECT_EQ(openWebSocket(web, "/ws"), 404);
}

TEST_F(WebLoginServingTest, WebListenServesHTTPSWhenListenServesWSS) {
  const testing::TestCertificates tls = testing::createTestCertificates(directory_.path());
  ReceiverOptions options;
  options.webListen = "127.0.0.1:0";
  options.certificateFile = tls.certificateFile;
  options.keyFile = tls.keyFile;
  start(options);
  EXPECT_TRUE(receiver_->pageURL().starts_with("https://127.0.0.1:"));
  // get() speaks plain HTTP. A TLS listener cannot read that as a handshake, so no usable answer
  // comes back and get() throws.
  EXPECT_ANY_THROW(get(portOf(receiver_->pageURL()), "/healthz"));
}

// The users file is read again on SIGHUP: a user added is let in, one removed is not, and a file
// that cannot be used leaves the users as they were.
TEST(WebLoginProcessTest, SighupReadsTheUsersAgain) {
  testing::TemporaryDirectory directory;
  const std::string users = directory.path() + "/web-users";
  // As the README says to make it.
  testing::ChildProcess made(
      {"/usr/bin/htpasswd", "-B", "-C", "4", "-b", "-c", users, "first", "one"});
  ASSERT_EQ(made.wait(20s), 0) << made.errors();
  const int port = testing::freeLoopbackPort();
  testing::ChildProcess receiver({NIMBREL_RECEIVER_BINARY, "-listen",
                                  "127.0.0.1:" + std::to_string(port), "-quiet", "-web-users",
                                  users});
  ASSERT_TRUE(receiver.waitForErrors("fleet page on", 10s)) << receiver.errors();
  const auto status = [port](const std::string& login) {
    return get(static_cast<std::uint16_t>(port), "/api/instances", basic(login)).result_int();
  };
  EXPECT_EQ(status("first:one"), 200);
  EXPECT_EQ(status("second:two"), 401);

  std::ofstream(users) << "second:" << bcryptHash("two") << "\n";
  receiver.signal(SIGHUP);
  ASSERT_TRUE(receiver.waitForErrors("reloaded the web users from " + users + ": 1\n", 10s))
      << receiver.errors();
  // This login was accepted before the signal, so nothing remembered from then may outlast the
  // reload.
  EXPECT_EQ(status("first:one"), 401);
  EXPECT_EQ(status("second:two"), 200);

  // A plain password where a hash belongs. The message names the line and how many users stay, and
  // "second" still gets in by the hash loaded before.
  std::ofstream(users) << "second:two\n";
  receiver.signal(SIGHUP);
  ASSERT_TRUE(receiver.waitForErrors("reloading the web users: " + users +
                                         ", line 1: not a bcrypt hash ($2y$, $2b$ or $2a$, "
                                         "htpasswd -B); the 1 loaded before stay\n",
                                     10s))
      << receiver.errors();
  EXPECT_EQ(status("second:two"), 200);
  receiver.signal(SIGTERM);
  EXPECT_EQ(receiver.wait(10s), 0);
}

// Beyond loopback, a fleet page nobody logs in to, and a WebSocket any client may report to for
// any account, are said to be open, once per address, at start.
TEST(WebLoginProcessTest, WarnsWhenTheFleetIsOpenToAnyoneWhoCanReachIt) {
  testing::TemporaryDirectory directory;
  const std::string users = directory.path() + "/web-users";
  std::ofstream(users) << "viewer:" << bcryptHash("x") << "\n";
  chmod(users.c_str(), 0600);
  const testing::TestCertificates tls = testing::createTestCertificates(directory.path());
  const std::vector<std::string> agentsWithCertificates = {
      "-cert", tls.certificateFile, "-key", tls.keyFile, "-client-ca", tls.caFile};
  const std::string web =
      "the fleet page, API and metrics (-web-users asks for a login, -web-listen on loopback "
      "keeps them local)";
  const std::string agents =
      "reports for any account (-client-ca asks agents for a certificate that names theirs)";
  // Two doors, each judged on its own address. The page is open when its address is beyond
  // loopback and no users file is given; the reports are open when -listen is beyond loopback and
  // no client CA is given. The first row opens both, so one warning lists both; the last closes
  // both and expects none.
  const struct {
    std::vector<std::string> arguments;
    bool agentCertificates;
    std::string doors;  // what the one warning lists; none when empty
  } cases[] = {
      {{"-listen", "0.0.0.0:0"}, false, web + "; " + agents},
      {{"-listen", "127.0.0.1:0"}, false, ""},
      {{"-listen", "0.0.0.0:0", "-web-users", users}, false, agents},
      {{"-listen", "0.0.0.0:0", "-web-listen", "127.0.0.1:0"}, false, agents},
      {{"-listen", "127.0.0.1:0", "-web-listen", "0.0.0.0:0"}, false, web},
      {{"-listen", "0.0.0.0:0"}, true, web},
      {{"-listen", "0.0.0.0:0", "-web-users", users}, true, ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {NIMBREL_RECEIVER_BINARY, "-quiet"};
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    if (c.agentCertificates) {
      argv.insert(argv.end(), agentsWithCertificates.begin(), agentsWithCertificates.end());
    }
    testing::ChildProcess receiver(argv);
    ASSERT_TRUE(receiver.waitForErrors("fleet page on", 10s)) << receiver.errors();
    const std::string errors = receiver.errors();
    SCOPED_TRACE(errors);
    const std::string warning = "warning: open to anyone who can reach 0.0.0.0:";
    const std::size_t found = errors.find(warning);
    ASSERT_EQ(found != std::string::npos, !c.doors.empty());
    if (found == std::string::npos) continue;
    // First and last match are the same, so there is a single warning.
    EXPECT_EQ(found, errors.rfind(warning));
    const std::string line = errors.substr(found, errors.find('\n', found) - found);
    // The ": " before the doors makes the list exact. With only the reports expected, a line that
    // also named the page would have "; " there and fail.
    EXPECT_TRUE(line.ends_with(": " + c.doors)) << line;
  }
}

}  // namespace
}  // namespace nimbrel::receiver
