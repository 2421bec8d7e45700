#include "receiver/trust/web_users.h"

#include <crypt.h>
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>

#include "receiver/config/settings_file.h"

namespace nimbrel::receiver {
namespace {

// A users file is a line per user of about 70 bytes (a name, a colon, a 60-byte hash): the bound
// fits WebUsers::kMaxUsers with names of up to 100 bytes, and bounds what a wrong -web-users (a
// log, a device) makes the receiver read.
constexpr off_t kMaxUsersFileBytes = WebUsers::kMaxUsers * 162;

// "$2b$12$" and the 53 characters of bcrypt's own base64: 22 of salt and 31 of hash.
constexpr std::size_t kBcryptLength = 60;
constexpr std::size_t kDigestLength = 31;

bool bcryptCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '/';
}

// The cost of a hash isBcryptHash took: the 2 digits after "$2y$".
int costOf(std::string_view hash) {
  return (hash[4] - '0') * 10 + (hash[5] - '0');
}

bool isBcryptHash(std::string_view hash) {
  if (hash.size() != kBcryptLength) return false;
  if (!hash.starts_with("$2y$") && !hash.starts_with("$2b$") && !hash.starts_with("$2a$")) {
    return false;
  }
  const std::string_view cost = hash.substr(4, 2);
  if (cost[0] < '0' || cost[0] > '3' || cost[1] < '0' || cost[1] > '9' || hash[6] != '$') {
    return false;
  }
  const int rounds = (cost[0] - '0') * 10 + (cost[1] - '0');
  if (rounds < 4 || rounds > 31) return false;
  for (const char c : hash.substr(7)) {
    if (!bcryptCharacter(c)) return false;
  }
  return true;
}

// crypt's result for `password` with the salt and cost of `hash`; empty when crypt refuses.
std::string bcrypt(std::string_view password, const std::string& hash) {
  // crypt takes a C string: a password holding a zero byte would be cut short at it.
  if (password.find('\0') != std::string_view::npos) return {};
  // crypt's work area is 32 KiB: on the heap, not on a builder's stack.
  auto data = std::make_unique<crypt_data>();
  const std::string phrase(password);
  const char* hashed = crypt_rn(phrase.c_str(), hash.c_str(), data.get(), sizeof(crypt_data));
  return hashed != nullptr && hashed[0] != '*' ? hashed : "";
}

Error lineError(std::string_view fileName, std::size_t line, std::string_view what) {
  return Error{std::string(fileName) + ", line " + std::to_string(line) + ": " + std::string(what),
               ErrorKind::kMalformed};
}

}  // namespace

bool WebUsers::verify(std::string_view user, std::string_view password) const {
  const auto started = std::chrono::steady_clock::now();
  const auto found = hashes_.find(user);
  const std::string& hash = found == hashes_.end() ? dummyHash_ : found->second;
  const std::string hashed = bcrypt(password, hash);
  // Only the digest is compared: crypt hands back the salt in its canonical form, which a hash
  // written by hand need not be in (the last salt character carries bits bcrypt does not use).
  const bool same = hashed.size() == kBcryptLength &&
                    CRYPTO_memcmp(hashed.data() + kBcryptLength - kDigestLength,
                                  hash.data() + kBcryptLength - kDigestLength, kDigestLength) == 0;
  const auto timeSince = [](std::chrono::steady_clock::time_point from) {
    return std::chrono::nanoseconds(std::chrono::steady_clock::now() - from).count();
  };
  const bool atHighest = found == hashes_.end() || costOf(hash) == highestCost_;
  if (atHighest) highestCheckNanos_->store(timeSince(started));
  if (same && found != hashes_.end()) return true;
  // A wrong password of a user of a lower cost is answered when a check at the highest cost would
  // be: the time of a refusal tells no listed user from another, nor from a name not listed.
  if (!atHighest) {
    const std::int64_t highest = highestCheckNanos_->load();
    if (highest == 0) {
      // None measured yet: this refusal measures one, and takes a little longer than the next.
      const auto padding = std::chrono::steady_clock::now();
      static_cast<void>(bcrypt(password, dummyHash_));
      highestCheckNanos_->store(timeSince(padding));
    } else {
      std::this_thread::sleep_until(started + std::chrono::nanoseconds(highest));
    }
  }
  return false;
}

Result<WebUsers> parseWebUsers(std::string_view text, std::string_view fileName) {
  WebUsers users;
  // Editors on some systems begin a UTF-8 file with a byte-order mark: it is no part of a name.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  std::size_t number = 0;
  int highestCost = 0;
  while (!text.empty()) {
    ++number;
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty() || line.starts_with('#')) continue;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return lineError(fileName, number, "not user:hash");
    const std::string_view user = line.substr(0, colon);
    if (user.empty()) return lineError(fileName, number, "no user name before the ':'");
    if (!isBcryptHash(line.substr(colon + 1))) {
      return lineError(fileName, number, "not a bcrypt hash ($2y$, $2b$ or $2a$, htpasswd -B)");
    }
    const std::string_view hash = line.substr(colon + 1);
    if (costOf(hash) > WebUsers::kMaxCost) {
      return lineError(fileName, number,
                       "a bcrypt cost of " + std::to_string(costOf(hash)) + ", over the " +
                           std::to_string(WebUsers::kMaxCost) +
                           " a request can wait for (htpasswd -B -C " +
                           std::to_string(WebUsers::kMaxCost) + " or less)");
    }
    if (users.hashes_.size() == WebUsers::kMaxUsers) {
      return lineError(fileName, number,
                       "more than " + std::to_string(WebUsers::kMaxUsers) + " users");
    }
    if (!users.hashes_.emplace(user, hash).second) {
      return lineError(fileName, number, "the user is named before");
    }
    highestCost = std::max(highestCost, costOf(hash));
  }
  if (users.hashes_.empty()) {
    return Error{std::string(fileName) + ": no users", ErrorKind::kMalformed};
  }
  // A user who is not listed is checked against a hash of nobody at the highest cost of the file,
  // and so is every listed user of a lower cost who gave a wrong password (WebUsers::verify): a
  // refused login takes as long whatever the name.
  users.highestCost_ = highestCost;
  users.dummyHash_ = fmt::format("$2y${:02}$", highestCost) +
                     "nobodynobodynobodynobodynobodynobodynobodynobodynobod";
  return users;
}

Result<LoadedWebUsers> loadWebUsers(const std::string& path) {
  Result<std::string> text = readSettingsFile(path, kMaxUsersFileBytes);
  if (!text.ok()) return text.error();
  Result<WebUsers> users = parseWebUsers(text.value(), path);
  if (!users.ok()) return users.error();
  LoadedWebUsers loaded{std::move(users).value(), std::nullopt};
  struct stat status {};
  if (stat(path.c_str(), &status) == 0 && (status.st_mode & (S_IRGRP | S_IROTH)) != 0) {
    loaded.warning = "warning: " + path +
                     " can be read by group or others: whoever reads its hashes can guess "
                     "passwords offline (chmod 600 " +
                     path + ")";
  }
  return loaded;
}

}  // namespace nimbrel::receiver
