#pragma once

#include <cstddef>
#include <map>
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
  // Whether `password` is the one of `user`. Every call costs one bcrypt, a user that is not listed
  // included (checked against a hash of no user at the first user's cost), and the hashes are
  // compared in constant time: the time taken tells neither who is listed nor how close a guess
  // came.
  bool verify(std::string_view user, std::string_view password) const;

  std::size_t size() const { return hashes_.size(); }

 private:
  friend Result<WebUsers> parseWebUsers(std::string_view text, std::string_view fileName);

  std::map<std::string, std::string, std::less<>> hashes_;
  std::string dummyHash_;
};

// The users of an htpasswd file's text. Blank lines and lines starting with '#' are skipped and a
// line may end in "\r\n". Every other line must be "user:hash" with a bcrypt hash ($2y$, $2b$ or
// $2a$, the cost and 53 characters), a user named once; a file without users is refused too (it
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
