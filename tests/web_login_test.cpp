// The users of -web-users and the login asked of the page, the API and the metrics: the htpasswd
// file as `htpasswd -B` writes it, the check through the system's crypt, the Basic header, and
// what the receiver remembers, counts and logs.

#include "receiver/trust/web_login.h"

#include <crypt.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>

#include "base/base64.h"
#include "support/eventually.h"
#include "support/log_capture.h"

namespace nimbrel::receiver {
namespace {

using namespace std::chrono_literals;

// What `htpasswd -nbB viewer 'correct horse'` wrote: $2y$, cost 5.
constexpr std::string_view kHtpasswdLine =
    "viewer:$2y$05$z8MU98ojoNBKT5eiwOnQF.4yyxL2nPKE9HYRvK5mVAqC82Oze.152";

// A bcrypt hash of `password` at the lowest cost, made by the system's crypt.
std::string bcryptHash(const std::string& password, const char* prefix = "$2b$") {
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  EXPECT_NE(crypt_gensalt_rn(prefix, 4, nullptr, 0, setting, sizeof setting), nullptr);
  crypt_data data{};
  return crypt_rn(password.c_str(), setting, &data, sizeof data);
}

std::string basic(std::string_view userAndPassword) {
  return "Basic " + base64Encode(userAndPassword);
}

TEST(WebUsers, ReadsHtpasswdFilesOfBcryptHashesOnly) {
  const std::string hash = bcryptHash("s3cret");
  // Hashes that are not bcrypt, or not whole: htpasswd's other formats included.
  const std::string notBcrypt[] = {
      "$apr1$Rk2b1g3N$Vx2mWZk6hO1mXf0QwTg3m/",
      "{SHA}W6ph5Mm5Pz8GgiULbPgzG37mj9g=",
      "$6$saltsalt$qFmFH.bQmmtXzyBY0s9v7Oicd2z4XSIecDzlB5KiA2/jctKu9Yter",  // crypt's SHA-512
      "plaintext",
      "$2x$05$" + hash.substr(7),
      "$2b$03$" + hash.substr(7),
      "$2b$32$" + hash.substr(7),
      hash.substr(0, 59),
      hash + "x",
      hash.substr(0, 40) + "!" + hash.substr(41),
  };
  for (const std::string& line : notBcrypt) {
    SCOPED_TRACE(line);
    const Result<WebUsers> parsed =
        parseWebUsers("ops:" + hash + "\n# readers\nviewer:" + line, "users");
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error().message,
              "users, line 3: not a bcrypt hash ($2y$, $2b$ or $2a$, htpasswd -B)");
  }
  const struct {
    std::string text;
    std::string error;  // empty when the file is taken
  } cases[] = {
      {std::string(kHtpasswdLine) + "\n", ""},
      {"\n# who may read\r\nops:" + hash + "\r\n\nviewer:" + bcryptHash("x", "$2a$"), ""},
      {"", "users: no users"},
      {"# nobody yet\n\n", "users: no users"},
      {"ops " + hash, "users, line 1: not user:hash"},
      {":" + hash, "users, line 1: no user name before the ':'"},
      {"ops:" + hash + "\nops:" + hash, "users, line 2: the user is named before"},
      // Saved by an editor that marks UTF-8: the mark is no part of the first name.
      {"\xEF\xBB\xBF" + std::string(kHtpasswdLine) + "\n", ""},
      {"ops:$2b$14$" + hash.substr(7), ""},
      // A check at cost 15 takes two seconds, at 31 days: no request can wait for them.
      {"ops:" + hash + "\nold:$2b$15$" + hash.substr(7),
       "users, line 2: a bcrypt cost of 15, over the 14 a request can wait for (htpasswd -B -C 14 "
       "or less)"},
      {"ops:$2y$31$" + hash.substr(7),
       "users, line 1: a bcrypt cost of 31, over the 14 a request can wait for (htpasswd -B -C 14 "
       "or less)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Result<WebUsers> parsed = parseWebUsers(c.text, "users");
    EXPECT_EQ(parsed.ok() ? "" : parsed.error().message, c.error);
    if (!parsed.ok()) {
      EXPECT_EQ(parsed.error().message.find(hash), std::string::npos);
    }
  }
}

TEST(WebUsers, TheFirstUserOfAFileWithAByteOrderMarkLogsIn) {
  const Result<WebUsers> users =
      parseWebUsers("\xEF\xBB\xBF" + std::string(kHtpasswdLine) + "\n", "users");
  ASSERT_TRUE(users.ok()) << users.error().message;
  EXPECT_TRUE(users.value().verify("viewer", "correct horse"));
}

// A large organisation's readers fit the file's bounds; one more is refused, naming the line.
TEST(WebUsers, AHundredThousandUsersAreTaken) {
  const std::string hash = bcryptHash("s3cret");
  std::string text;
  for (std::size_t i = 0; i < WebUsers::kMaxUsers; ++i) {
    text += "reader-with-a-long-name-" + std::to_string(i) + "@example.com:" + hash + "\n";
  }
  char folder[] = "/tmp/nimbrel-web-users-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string path = std::string(folder) + "/users";
  std::ofstream(path) << text;
  chmod(path.c_str(), 0600);
  const Result<LoadedWebUsers> loaded = loadWebUsers(path);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message;
  EXPECT_EQ(loaded.value().users.size(), WebUsers::kMaxUsers);
  EXPECT_TRUE(loaded.value().users.verify("reader-with-a-long-name-99999@example.com", "s3cret"));
  std::ofstream(path, std::ios::app) << "one-more:" << hash << "\n";
  const Result<LoadedWebUsers> more = loadWebUsers(path);
  ASSERT_FALSE(more.ok());
  EXPECT_EQ(more.error().message, path + ", line 100001: more than 100000 users");
  unlink(path.c_str());
  rmdir(folder);
}

TEST(WebUsers, VerifiesThePasswordOfAListedUserOnly) {
  const std::string text = std::string(kHtpasswdLine) + "\nops:" + bcryptHash("s3cret") +
                           "\nold:" + bcryptHash("legacy", "$2a$");
  const Result<WebUsers> users = parseWebUsers(text, "users");
  ASSERT_TRUE(users.ok()) << users.error().message;
  EXPECT_EQ(users.value().size(), 3U);
  const struct {
    const char* user;
    std::string password;
    bool verified;
  } cases[] = {
      {"viewer", "correct horse", true},  // $2y$ as htpasswd writes it
      {"ops", "s3cret", true},
      {"old", "legacy", true},  // $2a$
      {"ops", "s3cret ", false},
      {"ops", "S3cret", false},
      {"ops", "", false},
      {"ops", std::string("s3cret\0more", 11), false},  // crypt would stop at the zero byte
      {"viewer", "s3cret", false},                      // another user's password
      {"nobody", "s3cret", false},
      {"Ops", "s3cret", false},
      {"", "s3cret", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.user) + " / " + c.password);
    EXPECT_EQ(users.value().verify(c.user, c.password), c.verified);
  }
}

TEST(WebLogin, ReadsTheBasicHeaderAsTheRFCWritesIt) {
  const struct {
    std::string header;
    std::optional<std::pair<std::string, std::string>> credentials;
  } cases[] = {
      {basic("ops:s3cret"), {{"ops", "s3cret"}}},
      {"bASIC  " + base64Encode("ops:s3cret") + " ", {{"ops", "s3cret"}}},
      {basic("ops:pass:with:colons"), {{"ops", "pass:with:colons"}}},
      {basic("ops:"), {{"ops", ""}}},
      {basic("Zoë:ünïcode"), {{"Zoë", "ünïcode"}}},
      {basic("ops"), std::nullopt},  // no colon
      {"Basic", std::nullopt},
      {"Basic ", std::nullopt},
      {"Basic not base64!", std::nullopt},
      {"Basic b3BzOnMzY3JldA", std::nullopt},  // unpadded
      {"Bearer " + base64Encode("ops:s3cret"), std::nullopt},
      {"Basicb3BzOnMzY3JldA==", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    const std::optional<BasicCredentials> read = basicCredentials(c.header);
    ASSERT_EQ(read.has_value(), c.credentials.has_value());
    if (read) {
      EXPECT_EQ(read->user, c.credentials->first);
      EXPECT_EQ(read->password, c.credentials->second);
    }
  }
}

class WebLoginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char folder[] = "/tmp/nimbrel-web-login-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    folder_ = folder;
    path_ = folder_ + "/users";
    write("ops:" + bcryptHash("first"));
    Result<LoadedWebUsers> loaded = loadWebUsers(path_);
    ASSERT_TRUE(loaded.ok()) << loaded.error().message;
    EXPECT_FALSE(loaded.value().warning);
    login_ = std::make_unique<WebLogin>(path_, std::move(loaded.value().users), metrics_,
                                        [this] { return now_.load(); });
  }
  void TearDown() override {
    unlink(path_.c_str());
    rmdir(folder_.c_str());
  }
  void write(const std::string& text, mode_t mode = 0600) {
    std::ofstream(path_) << text;
    chmod(path_.c_str(), mode);
  }
  bool allows(const std::optional<std::string>& header) {
    return login_->check(header, "192.0.2.1:5000") == LoginVerdict::kAllowed;
  }

  std::string folder_;
  std::string path_;
  Metrics metrics_;
  std::atomic<SteadyTime> now_{SteadyTime() + 1h};
  std::unique_ptr<WebLogin> login_;
};

TEST_F(WebLoginTest, AReloadReplacesTheUsersAndForgetsTheLoginsRemembered) {
  testing::LogCapture log;
  EXPECT_TRUE(allows(basic("ops:first")));
  EXPECT_TRUE(allows(basic("ops:first")));  // remembered

  write("ops:" + bcryptHash("second") + "\nviewer:" + bcryptHash("third"));
  login_->reload();
  EXPECT_FALSE(allows(basic("ops:first")));
  EXPECT_TRUE(allows(basic("ops:second")));
  EXPECT_TRUE(allows(basic("viewer:third")));

  // A file that cannot be used leaves the users as they were, and says why.
  write("ops:$apr1$Rk2b1g3N$Vx2mWZk6hO1mXf0QwTg3m/\n");
  login_->reload();
  EXPECT_TRUE(allows(basic("ops:second")));
  unlink(path_.c_str());
  login_->reload();
  EXPECT_TRUE(allows(basic("viewer:third")));

  // A file others may read is used, with a warning.
  write("ops:" + bcryptHash("fourth"), 0644);
  login_->reload();
  EXPECT_TRUE(allows(basic("ops:fourth")));

  const std::vector<std::string> messages = log.messages();
  ASSERT_EQ(messages.size(), 6U) << log.text();
  EXPECT_EQ(messages[0], "reloaded the web users from " + path_ + ": 2");
  EXPECT_EQ(messages[1], "192.0.2.1:5000: login refused: user \"ops\"");
  EXPECT_EQ(messages[2], "reloading the web users: " + path_ +
                             ", line 1: not a bcrypt hash ($2y$, $2b$ or $2a$, htpasswd -B); "
                             "the 2 loaded before stay");
  EXPECT_EQ(messages[3].find("reloading the web users: " + path_ + ": "), 0U) << messages[3];
  EXPECT_EQ(messages[4], "warning: " + path_ +
                             " can be read by group or others: whoever reads its hashes can guess "
                             "passwords offline (chmod 600 " +
                             path_ + ")");
  EXPECT_EQ(messages[5], "reloaded the web users from " + path_ + ": 1");
  EXPECT_EQ(metrics_.loginsFailed(), 1U);
}

TEST_F(WebLoginTest, RefusalsAreCountedAndLoggedOnceASecondWithoutThePassword) {
  testing::LogCapture log;
  EXPECT_FALSE(allows(std::nullopt));  // the challenge alone: no failed login
  EXPECT_EQ(metrics_.loginsFailed(), 0U);

  EXPECT_FALSE(allows(basic("ops:guess-one")));
  EXPECT_FALSE(allows(basic("root:guess-two")));
  EXPECT_FALSE(allows("Bearer abc"));
  EXPECT_FALSE(allows(basic("\x1b[2J:guess-three")));
  EXPECT_EQ(metrics_.loginsFailed(), 4U);
  now_ = now_.load() + 1s;
  EXPECT_FALSE(allows(basic("\x1b[2J:guess-four")));
  EXPECT_EQ(metrics_.loginsFailed(), 5U);

  const std::vector<std::string> messages = log.messages();
  ASSERT_EQ(messages.size(), 2U) << log.text();
  EXPECT_EQ(messages[0], "192.0.2.1:5000: login refused: user \"ops\"");
  EXPECT_EQ(messages[1],
            "192.0.2.1:5000: login refused: user \"\\x1b[2J\" (3 more refused before)");
  EXPECT_EQ(log.text().find("guess"), std::string::npos);
  EXPECT_TRUE(allows(basic("ops:first")));
}

}  // namespace
}  // namespace nimbrel::receiver

namespace nimbrel::receiver {
namespace {

std::optional<std::string> basicOf(std::string_view userAndPassword) {
  return basic(userAndPassword);
}

// Guesses are held back per address and per user: five refusals at once, then one a second; a
// login remembered is never held back, whoever guesses at its name.
TEST_F(WebLoginTest, RefusedLoginsAreHeldBackPerAddressAndPerUser) {
  const auto check = [&](std::string_view userAndPassword, std::string_view peer) {
    return login_->check(basicOf(userAndPassword), peer);
  };
  for (int i = 0; i < LoginThrottle::kBurst; ++i) {
    EXPECT_EQ(check("guess" + std::to_string(i) + ":x", "192.0.2.1:5000"), LoginVerdict::kRefused);
  }
  // The address is held back, whatever the user and port; another address is checked.
  EXPECT_EQ(check("ops:first", "192.0.2.1:5001"), LoginVerdict::kHeldBack);
  EXPECT_EQ(check("ops:first", "198.51.100.1:7"), LoginVerdict::kAllowed);
  now_ = now_.load() + LoginThrottle::kRefill;
  EXPECT_EQ(check("guess:x", "192.0.2.1:5000"), LoginVerdict::kRefused);
  EXPECT_EQ(check("guess:x", "192.0.2.1:5000"), LoginVerdict::kHeldBack);

  // A crowd guessing at one user, each from an address of its own.
  for (int i = 0; i < LoginThrottle::kBurst; ++i) {
    EXPECT_EQ(check("viewer:guess", "203.0.113." + std::to_string(i) + ":1"),
              LoginVerdict::kRefused);
  }
  EXPECT_EQ(check("viewer:guess", "203.0.113.100:1"), LoginVerdict::kHeldBack);
  EXPECT_EQ(check("viewer:guess", "[2001:db8::1]:1"), LoginVerdict::kHeldBack);
  EXPECT_EQ(login_->screen(basicOf("viewer:guess"), "203.0.113.101:1"), LoginVerdict::kHeldBack);
  // ops logged in before: held back neither by its address's nor by guesses at its name.
  for (int i = 0; i < LoginThrottle::kBurst; ++i) check("ops:guess", "203.0.113.200:1");
  EXPECT_EQ(check("ops:guess", "203.0.113.201:1"), LoginVerdict::kHeldBack);
  EXPECT_EQ(check("ops:first", "192.0.2.1:5000"), LoginVerdict::kAllowed);
  // Those held back are refused logins too.
  EXPECT_EQ(metrics_.loginsFailed(), 22U);
}

// A password check that waits until the test lets it go.
class HeldCheck {
 public:
  WebLogin::PasswordCheck check() {
    return [this](const WebUsers& users, const std::string& user, const std::string& password) {
      std::unique_lock guard(lock_);
      ++started_;
      changed_.notify_all();
      changed_.wait(guard, [this] { return released_; });
      return users.verify(user, password);
    };
  }
  bool waitUntilStarted() {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, 10s, [this] { return started_ > 0; });
  }
  void release() {
    std::lock_guard guard(lock_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  int started_ = 0;
  bool released_ = false;
};

// One check at a time: a second login meanwhile is answered at once (503), never queued behind
// it, and a stop ends the wait for the one in progress without waiting for it.
TEST_F(WebLoginTest, ChecksTakeOneSlotAndAStopWaitsForNone) {
  HeldCheck held;
  WebLogin login(
      path_, parseWebUsers("ops:" + bcryptHash("first"), "users").value(), metrics_,
      [this] { return now_.load(); }, held.check());
  std::stop_source stop;
  auto first = std::async(std::launch::async, [&] {
    return login.check(basicOf("ops:first"), "192.0.2.1:5000", stop.get_token());
  });
  ASSERT_TRUE(held.waitUntilStarted());
  EXPECT_EQ(login.check(basicOf("ops:first"), "192.0.2.2:5000"), LoginVerdict::kNoCheckNow);
  // As the network thread sees it, before the request takes an answer slot.
  EXPECT_EQ(login.screen(basicOf("ops:first"), "192.0.2.2:5000"), LoginVerdict::kNoCheckNow);
  EXPECT_EQ(login.screen(std::nullopt, "192.0.2.2:5000"), std::nullopt);
  stop.request_stop();
  ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(first.get(), LoginVerdict::kNoCheckNow);
  // The check runs on by itself to its end, then gives its slot back.
  held.release();
  EXPECT_TRUE(testing::eventually([&] {
    return login.check(basicOf("ops:first"), "192.0.2.2:5000") == LoginVerdict::kAllowed;
  }));
}

}  // namespace
}  // namespace nimbrel::receiver
