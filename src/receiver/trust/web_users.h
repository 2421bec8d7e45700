#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace nimbrel::receiver {

// The users who may read the page, the API and the metrics: an htpasswd file of bcrypt hashes, one
// "user:hash" a line, as `htpasswd -B` writes it. Passwords are checked by the system's crypt
// (libxcrypt), never by code of ours.
class WebUsers {
 public:
  // The highest cost a users file may give: a check at 14 takes about a second (0.9 s on this
  // project's machine, Debug build), the longest a page can wait for a login. htpasswd -B makes
  // up to 17; 31 would take days.
  static constexpr int kMaxCost = 14;
  // A large organisation's readers, each a line of the users file.
  static constexpr std::size_t kMaxUsers = 100000;

  // Whether `password` is the one of `user`. Every call costs a bcrypt, a user that is not listed
  // included (checked against a hash of no user at the highest cost of the file); a refusal
  // takes as long as a check at that cost whoever the user, and the hashes are compared in
  // constant time: the time taken tells neither who is listed nor how close a guess came.
  bool verify(std::string_view user, std::string_view password) const;

  std::size_t size() const { return hashes_.size(); }

 private:
  friend Result<WebUsers> parseWebUsers(std::string_view text, std::string_view fileName);

  std::map<std::string, std::string, std::less<>> hashes_;
  std::string dummyHash_;
  int highestCost_ = 0;
  // How long the last check at the highest cost took, which refusals at a lower one wait for.
  std::shared_ptr<std::atomic<std::int64_t>> highestCheckNanos_ =
      std::make_shared<std::atomic<std::int64_t>>(0);
};

// The users of an htpasswd file's text. Blank lines and lines starting with '#' are skipped and a
// line may end in "\r\n"; a UTF-8 byte-order mark at the start is skipped. Every other line must be
// "user:hash" with a bcrypt hash ($2y$, $2b$ or $2a$, a cost of at most kMaxCost and 53
// characters), a user named once, kMaxUsers at most; a file without users is refused too (it
// would lock every reader out). An error names the file and the line, never the hash.
Result<WebUsers> parseWebUsers(std::string_view text, std::string_view fileName);

// A users file read and parsed; a warning when group or others may read it (its hashes can be
// attacked offline by whoever reads them).
struct LoadedWebUsers {
  WebUsers users;
  std::optional<std::string> warning;
};
Result<LoadedWebUsers> loadWebUsers(const std::string& path);

}  // namespace nimbrel::receiver
