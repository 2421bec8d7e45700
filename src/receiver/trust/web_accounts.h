#pragma once

#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "base/result.h"

namespace nimbrel::receiver {

// The accounts each viewer of the page, the API and the CSV may see (-web-accounts): a viewer
// named in the file sees the instances, events and counts of the accounts named for them only,
// and not the metrics, which name every account; a viewer not named sees every account.
class WebAccounts {
 public:
  using Accounts = std::set<std::string, std::less<>>;
  // The accounts `user` is limited to; none when the file does not name them.
  const Accounts* limitOf(std::string_view user) const;
  std::size_t size() const { return viewers_.size(); }

 private:
  friend Result<WebAccounts> parseWebAccounts(std::string_view text, std::string_view fileName);
  std::map<std::string, Accounts, std::less<>> viewers_;
};

// The viewers of a -web-accounts file's text: one "USER ACCOUNT..." a line, separated by spaces
// or tabs; blank lines and lines starting with '#' skipped; a line may end in "\r\n". A user
// named twice, a user without an account, or an account ID longer than a report's may be is
// refused; an error names the file and the line.
Result<WebAccounts> parseWebAccounts(std::string_view text, std::string_view fileName);

// The file read (at most a megabyte) and parsed; the error names it and says why.
Result<WebAccounts> loadWebAccounts(const std::string& path);

}  // namespace nimbrel::receiver
