#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/result.h"
#include "receiver/fleet/metrics.h"
#include "receiver/fleet/moment.h"
#include "receiver/trust/login_throttle.h"
#include "receiver/trust/web_users.h"

namespace nimbrel::receiver {

// The user and password of an "Authorization: Basic ..." header (RFC 7617): the scheme in any
// case, then base64 of "user:password", the user ending at the first ':'. Nothing for any other
// header.
struct BasicCredentials {
  std::string user;
  std::string password;
};
std::optional<BasicCredentials> basicCredentials(std::string_view authorization);

// What a request's login comes to.
enum class LoginVerdict {
  kAllowed,
  kRefused,     // no login, or a user and password not listed: 401 and the challenge
  kHeldBack,    // its address or user was refused too often of late: 429, not checked
  kNoCheckNow,  // every check slot is taken (or the receiver stops): 503, not checked
};

// The login -web-users asks of the page, the API and the metrics. A bcrypt check takes
// milliseconds to a second, so it runs on a thread of its own, never on a network thread, and
// the logins verified last are remembered: a page polling every few seconds and Prometheus pay
// for one check, not one per request. Checks take one of kCheckSlots: more at once are answered
// 503 at once, so guesses never hold more than that of the answer builders, and the readers
// already logged in are served beside them. Refused logins are held back per address and per
// user (LoginThrottle).
class WebLogin {
 public:
  // How a password is checked: WebUsers::verify, or a test's own check that waits.
  using PasswordCheck =
      std::function<bool(const WebUsers&, const std::string& user, const std::string& password)>;

  // `users` as read from `path` at start; refused logins are counted in `metrics` and logged at
  // most once a kLogPeriod of `clock`, which also times the throttle.
  WebLogin(std::string path, WebUsers users, Metrics& metrics, SteadyClock clock,
           PasswordCheck passwordCheck = {});

  // Whether a request with this Authorization header (nothing when it has none) from `peer` may
  // read. A header that names no listed user and password is counted and logged, without the
  // password; a request without one only gets the challenge. A stop requested through `stop`
  // ends the wait for a check at once (kNoCheckNow): the check runs on to its end by itself.
  LoginVerdict check(const std::optional<std::string>& authorization, std::string_view peer,
                     const std::stop_token& stop = {});
  // What check() would answer at once without a check, cheaply enough for a network thread: a
  // login held back (kHeldBack), or one that would need a check while every slot is taken
  // (kNoCheckNow). Nothing when check() is to be asked. Guesses answered here take no answer slot.
  std::optional<LoginVerdict> screen(const std::optional<std::string>& authorization,
                                     std::string_view peer);

  // Reads the file again and logs the outcome: new users replace the old ones and the logins
  // remembered are forgotten; a file that cannot be read or parsed leaves the users as they were.
  void reload();

  // The users remembered as verified at most: a few readers and scrapers, with room for a team.
  static constexpr std::size_t kRememberedLogins = 64;
  static constexpr std::chrono::seconds kLogPeriod{1};
  // One check at a time: a crowd guessing holds one answer builder of two at most, and gets one
  // core's worth of bcrypt.
  static constexpr int kCheckSlots = 1;

 private:
  using Digest = std::array<unsigned char, 32>;
  // The password keyed by a secret of this process: what is remembered is no hash that could be
  // guessed at offline.
  Digest digestOf(std::string_view password) const;
  bool remembered(const std::string& user, const Digest& digest);
  void remember(const std::shared_ptr<const WebUsers>& verifiedBy, const std::string& user,
                const Digest& digest);
  void logRefusal(std::string_view peer, std::string_view what);

  const std::string path_;
  Metrics& metrics_;
  const SteadyClock clock_;
  const PasswordCheck passwordCheck_;
  std::array<unsigned char, 32> key_{};
  std::mutex lock_;
  std::shared_ptr<const WebUsers> users_;
  std::map<std::string, Digest, std::less<>> verified_;
  std::deque<std::string> verifiedOrder_;  // oldest first, forgotten first
  std::optional<SteadyTime> lastLog_;
  std::size_t unlogged_ = 0;
  LoginThrottle throttle_;
  // Shared with the checks that run on after their request gave up.
  std::shared_ptr<std::atomic<int>> checking_ = std::make_shared<std::atomic<int>>(0);
};

}  // namespace nimbrel::receiver
