#include "receiver/trust/web_login.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include "base/base64.h"
#include "base/log_text.h"
#include "base/logger.h"
#include "base/text.h"

namespace nimbrel::receiver {

std::optional<BasicCredentials> basicCredentials(std::string_view authorization) {
  const std::size_t space = authorization.find(' ');
  if (space == std::string_view::npos ||
      !equalsAfterLowerCasing(authorization.substr(0, space), "basic")) {
    return std::nullopt;
  }
  std::string_view encoded = authorization.substr(space);
  while (encoded.starts_with(' ')) encoded.remove_prefix(1);
  while (encoded.ends_with(' ')) encoded.remove_suffix(1);
  if (encoded.empty() || encoded.find(' ') != std::string_view::npos) return std::nullopt;
  const std::optional<std::string> decoded = base64Decode(encoded);
  if (!decoded) return std::nullopt;
  const std::size_t colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  return BasicCredentials{decoded->substr(0, colon), decoded->substr(colon + 1)};
}

WebLogin::WebLogin(std::string path, WebUsers users, Metrics& metrics, SteadyClock clock)
    : path_(std::move(path)),
      metrics_(metrics),
      clock_(std::move(clock)),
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
  if (const auto [entry, added] = verified_.try_emplace(user, digest); !added) {
    entry->second = digest;
    return;
  }
  verifiedOrder_.push_back(user);
  if (verifiedOrder_.size() > kRememberedLogins) {
    verified_.erase(verifiedOrder_.front());
    verifiedOrder_.pop_front();
  }
}

bool WebLogin::allows(const std::optional<std::string>& authorization, std::string_view peer) {
  if (!authorization) return false;
  const std::optional<BasicCredentials> credentials = basicCredentials(*authorization);
  if (!credentials) {
    metrics_.loginFailed();
    logRefusal(peer, "an Authorization header that is not Basic user:password");
    return false;
  }
  const Digest digest = digestOf(credentials->password);
  if (remembered(credentials->user, digest)) return true;
  std::shared_ptr<const WebUsers> users;
  {
    std::lock_guard guard(lock_);
    users = users_;
  }
  const bool verified = users->verify(credentials->user, credentials->password);
  if (verified) {
    remember(users, credentials->user, digest);
    return true;
  }
  metrics_.loginFailed();
  logRefusal(peer, "user \"" + escapeForLog(credentials->user) + "\"");
  return false;
}

void WebLogin::reload() {
  Result<LoadedWebUsers> loaded = loadWebUsers(path_);
  std::lock_guard guard(lock_);
  if (!loaded.ok()) {
    logLine("reloading the web users: {}; the {} loaded before stay", loaded.error().message,
            users_->size());
    return;
  }
  if (loaded.value().warning) logLine("{}", *loaded.value().warning);
  users_ = std::make_shared<const WebUsers>(std::move(loaded.value().users));
  verified_.clear();
  verifiedOrder_.clear();
  logLine("reloaded the web users from {}: {}", path_, users_->size());
}

// A crowd guessing passwords would fill the log: one line a second at most, with the count of
// the ones left out.
void WebLogin::logRefusal(std::string_view peer, std::string_view what) {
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
