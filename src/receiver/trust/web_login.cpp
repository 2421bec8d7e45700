/*
 * Decides whether a request's Basic login may read, spending a bcrypt check only on a login not
 * already remembered. screen() gives the quick refusals; check() repeats those tests, takes a
 * check slot, waits for a detached thread to verify the password, then remembers the login or
 * records the refusal in the throttle. One mutex, lock_, guards the users, the remembered logins,
 * the throttle and the log counters, and it is not held while bcrypt runs. reload() swaps in a new
 * users object, so checks under way finish against the one they started with.
 */
#include "receiver/trust/web_login.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <condition_variable>
#include <thread>

#include "base/base64.h"
#include "base/log_text.h"
#include "base/text.h"
#include "receiver/fleet/log_line.h"

namespace nimbrel::receiver {

std::optional<BasicCredentials> basicCredentials(std::string_view authorization) {
  const std::size_t space = authorization.find(' ');
  if (space == std::string_view::npos ||
      !equalsAfterLowerCasing(authorization.substr(0, space), "basic")) {
    return std::nullopt;
  }
  // The view still starts with the space found above, so the loops strip any run of spaces on
  // either side; a space left inside means more than one token, which is refused.
  std::string_view encoded = authorization.substr(space);
  while (encoded.starts_with(' ')) encoded.remove_prefix(1);
  while (encoded.ends_with(' ')) encoded.remove_suffix(1);
  if (encoded.empty() || encoded.find(' ') != std::string_view::npos) return std::nullopt;
  const std::optional<std::string> decoded = base64Decode(encoded);
  if (!decoded) return std::nullopt;
  // Only the first colon splits, so a password may hold colons: "dTpwOnE=" decodes to "u:p:q" and
  // gives user "u" with password "p:q".
  const std::size_t colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  return BasicCredentials{decoded->substr(0, colon), decoded->substr(colon + 1)};
}

WebLogin::WebLogin(std::string path, WebUsers users, Metrics& metrics, SteadyClock clock,
                   PasswordCheck passwordCheck)
    : path_(std::move(path)),
      metrics_(metrics),
      clock_(std::move(clock)),
      passwordCheck_(
          passwordCheck ? std::move(passwordCheck)
                        : [](const WebUsers& users, const std::string& user,
                             const std::string& password) { return users.verify(user, password); }),
      users_(std::make_shared<const WebUsers>(std::move(users))) {
  // Without randomness the key is a fixed one: the digests then only lose their secret.
  if (RAND_bytes(key_.data(), static_cast<int>(key_.size())) != 1) key_.fill(0);
}

WebLogin::Digest WebLogin::digestOf(std::string_view password) const {
  Digest digest{};
  unsigned int size = 0;
  HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()),
       reinterpret_cast<const unsigned char*>(password.data()), password.size(), digest.data(),
       &size);
  return digest;
}

// Takes lock_, which is not recursive, so the caller must not hold it. A known user with another
// password gets false here and goes on to the full check.
bool WebLogin::remembered(const std::string& user, const Digest& digest) {
  std::lock_guard guard(lock_);
  const auto found = verified_.find(user);
  return found != verified_.end() &&
         CRYPTO_memcmp(found->second.data(), digest.data(), digest.size()) == 0;
}

void WebLogin::remember(const std::shared_ptr<const WebUsers>& verifiedBy, const std::string& user,
                        const Digest& digest) {
  std::lock_guard guard(lock_);
  // A reload while bcrypt ran: the login was verified against users that are gone.
  if (verifiedBy != users_) return;
  // A user already present keeps their place in verifiedOrder_ and only the digest changes.
  // Pushing the name again would put it in the queue twice, and the map and the queue would no
  // longer match.
  if (const auto [entry, added] = verified_.try_emplace(user, digest); !added) {
    entry->second = digest;
    return;
  }
  verifiedOrder_.push_back(user);
  // The 65th name pushes out the one first verified longest ago, however recently it was used.
  if (verifiedOrder_.size() > kRememberedLogins) {
    verified_.erase(verifiedOrder_.front());
    verifiedOrder_.pop_front();
  }
}

std::optional<LoginVerdict> WebLogin::screen(const std::optional<std::string>& authorization,
                                             std::string_view peer) {
  const std::optional<BasicCredentials> credentials =
      authorization ? basicCredentials(*authorization) : std::nullopt;
  // A missing or malformed header also passes through: check() settles those without bcrypt.
  if (!credentials || remembered(credentials->user, digestOf(credentials->password))) {
    return std::nullopt;
  }
  {
    std::lock_guard guard(lock_);
    if (throttle_.wait(addressOf(peer), credentials->user, clock_()) > std::chrono::seconds(0)) {
      ++unlogged_;
      metrics_.loginFailed();
      return LoginVerdict::kHeldBack;
    }
  }
  // This only looks at the count and reserves nothing; check() takes the slot itself and may still
  // find it gone.
  if (checking_->load() >= kCheckSlots) return LoginVerdict::kNoCheckNow;
  return std::nullopt;
}

LoginVerdict WebLogin::check(const std::optional<std::string>& authorization, std::string_view peer,
                             const std::stop_token& stop) {
  if (!authorization) return LoginVerdict::kRefused;
  const std::string_view address = addressOf(peer);
  const std::optional<BasicCredentials> credentials = basicCredentials(*authorization);
  if (!credentials) {
    metrics_.loginFailed();
    logRefusal(peer, "an Authorization header that is not Basic user:password");
    return LoginVerdict::kRefused;
  }
  const Digest digest = digestOf(credentials->password);
  if (remembered(credentials->user, digest)) return LoginVerdict::kAllowed;
  std::shared_ptr<const WebUsers> users;
  {
    // The throttle test and the copy of users_ share one lock. The copied pointer keeps these
    // users alive through a reload and later tells remember() whether they are still current.
    std::lock_guard guard(lock_);
    if (throttle_.wait(address, credentials->user, clock_()) > std::chrono::seconds(0)) {
      ++unlogged_;
      metrics_.loginFailed();
      return LoginVerdict::kHeldBack;
    }
    users = users_;
  }
  // fetch_add returns the count before it: with one slot, the first caller sees 0 and goes on, a
  // second sees 1, gives its increment back and is turned away.
  if (checking_->fetch_add(1) >= kCheckSlots) {
    checking_->fetch_sub(1);
    return LoginVerdict::kNoCheckNow;
  }
  // The check runs on a thread of its own that holds all it needs, so that a stop need not wait
  // for it (a check at the highest cost takes about a second).
  struct Outcome {
    std::mutex lock;
    std::condition_variable_any done;
    std::optional<bool> verified;
  };
  auto outcome = std::make_shared<Outcome>();
  // Everything is captured by value and `this` is not, so the thread can outlive both the request
  // and this object.
  std::thread([outcome, users, checking = checking_, check = passwordCheck_,
               user = credentials->user, password = credentials->password] {
    const bool verified = check(*users, user, password);
    // The slot is given back before the result is published, so a caller that has its answer no
    // longer occupies one.
    checking->fetch_sub(1);
    std::lock_guard guard(outcome->lock);
    outcome->verified = verified;
    outcome->done.notify_all();
  }).detach();
  {
    std::unique_lock guard(outcome->lock);
    // Wakes on a result or on a stop. If both have happened, the result counts; a stop alone
    // leaves verified empty, and the outcome is then neither remembered nor counted as a refusal.
    outcome->done.wait(guard, stop, [&] { return outcome->verified.has_value(); });
    if (!outcome->verified) return LoginVerdict::kNoCheckNow;
  }
  if (*outcome->verified) {
    remember(users, credentials->user, digest);
    return LoginVerdict::kAllowed;
  }
  {
    // Only a check that ran and failed is reported to the throttle; requests held back or without
    // a slot returned earlier.
    std::lock_guard guard(lock_);
    throttle_.refused(address, credentials->user, clock_());
  }
  metrics_.loginFailed();
  // The user name is the client's own text, so it is escaped before it reaches the log.
  logRefusal(peer, "user \"" + escapeForLog(credentials->user) + "\"");
  return LoginVerdict::kRefused;
}

void WebLogin::reload() {
  // The file is read and parsed before lock_ is taken, so logins do not wait for the disk.
  Result<LoadedWebUsers> loaded = loadWebUsers(path_);
  std::lock_guard guard(lock_);
  if (!loaded.ok()) {
    logLine("reloading the web users: {}; the {} loaded before stay", loaded.error().message,
            users_->size());
    return;
  }
  if (loaded.value().warning) logLine("{}", *loaded.value().warning);
  // A new object rather than a change in place: its different address is what makes remember()
  // drop logins verified against the old users.
  users_ = std::make_shared<const WebUsers>(std::move(loaded.value().users));
  verified_.clear();
  verifiedOrder_.clear();
  logLine("reloaded the web users from {}: {}", path_, users_->size());
}

// A crowd guessing passwords would fill the log: one line a second at most, with the count of
// the ones left out.
void WebLogin::logRefusal(std::string_view peer, std::string_view what) {
  // Takes lock_ itself, so callers release it first. With refusals at 0, 0.4, 0.9 and 1.0 s, the
  // first is logged, the next two are counted, and the last is logged with "2 more refused
  // before". Held-back logins add to the same count.
  const SteadyTime now = clock_();
  std::size_t before = 0;
  {
    std::lock_guard guard(lock_);
    if (lastLog_ && now - *lastLog_ < kLogPeriod) {
      ++unlogged_;
      return;
    }
    lastLog_ = now;
    before = unlogged_;
    unlogged_ = 0;
  }
  if (before == 0) {
    logLine("{}: login refused: {}", peer, what);
  } else {
    logLine("{}: login refused: {} ({} more refused before)", peer, what, before);
  }
}

}  // namespace nimbrel::receiver
