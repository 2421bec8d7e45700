#pragma once

#include <array>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "receiver/fleet/metrics.h"
#include "receiver/fleet/moment.h"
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

// The login -web-users asks of the page, the API and the metrics. A bcrypt check takes
// milliseconds to a quarter of a second, so it runs on the answer builders, never on a network
// thread, and the logins verified last are remembered: a page polling every few seconds and
// Prometheus pay for one check, not one per request.
class WebLogin {
 public:
  // `users` as read from `path` at start; refused logins are counted in `metrics` and logged at
  // most once a kLogPeriod of `clock`.
  WebLogin(std::string path, WebUsers users, Metrics& metrics, SteadyClock clock);

  // Whether a request with this Authorization header (nothing when it has none) may read. A
  // header that names no listed user and password is counted and logged as coming from `peer`,
  // without the password; a request without one only gets the challenge.
  bool allows(const std::optional<std::string>& authorization, std::string_view peer);

  // Reads the file again and logs the outcome: new users replace the old ones and the logins
  // remembered are forgotten; a file that cannot be read or parsed leaves the users as they were.
  void reload();

  // The users remembered as verified at most: a few readers and scrapers, with room for a team.
  static constexpr std::size_t kRememberedLogins = 64;
  static constexpr std::chrono::seconds kLogPeriod{1};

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
  std::array<unsigned char, 32> key_{};
  std::mutex lock_;
  std::shared_ptr<const WebUsers> users_;
  std::map<std::string, Digest, std::less<>> verified_;
  std::deque<std::string> verifiedOrder_;  // oldest first, forgotten first
  std::optional<SteadyTime> lastLog_;
  std::size_t unlogged_ = 0;
};

}  // namespace nimbrel::receiver
