#include "receiver/trust/web_accounts.h"

#include "receiver/config/settings_file.h"
#include "report/report_fields.h"

namespace nimbrel::receiver {
namespace {

// A few thousand viewers of a few accounts each; a file beyond is not a list of viewers.
constexpr off_t kMaxWebAccountsFileBytes = 1 << 20;

// The longest account ID a report may carry.
constexpr std::size_t kAccountIDMaxSize = reportField(&InstanceMetadata::AccountID).maxSize;

Error lineError(std::string_view fileName, std::size_t number, std::string_view what) {
  return Error{
      std::string(fileName) + ", line " + std::to_string(number) + ": " + std::string(what),
      ErrorKind::kMalformed};
}

// The next word of `line` (words are separated by spaces and tabs), taken off it.
std::string_view nextWord(std::string_view& line) {
  const std::size_t start = line.find_first_not_of(" \t");
  if (start == std::string_view::npos) {
    line = {};
    return {};
  }
  line.remove_prefix(start);
  const std::size_t end = line.find_first_of(" \t");
  const std::string_view word = line.substr(0, end);
  line = end == std::string_view::npos ? std::string_view() : line.substr(end);
  return word;
}

}  // namespace

const WebAccounts::Accounts* WebAccounts::limitOf(std::string_view user) const {
  const auto found = viewers_.find(user);
  return found == viewers_.end() ? nullptr : &found->second;
}

Result<WebAccounts> parseWebAccounts(std::string_view text, std::string_view fileName) {
  WebAccounts accounts;
  for (std::size_t number = 1; !text.empty(); ++number) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const std::size_t first = line.find_first_not_of(" \t");
    if (first == std::string_view::npos || line[first] == '#') continue;
    const std::string_view user = nextWord(line);
    WebAccounts::Accounts named;
    for (std::string_view account = nextWord(line); !account.empty(); account = nextWord(line)) {
      if (account.size() > kAccountIDMaxSize) {
        return lineError(fileName, number,
                         "an account ID longer than a report's may be (" +
                             std::to_string(kAccountIDMaxSize) + " bytes)");
      }
      named.emplace(account);
    }
    // A viewer without accounts would see every one, the opposite of what the line asks.
    if (named.empty()) return lineError(fileName, number, "a user without accounts");
    if (!accounts.viewers_.emplace(user, std::move(named)).second) {
      return lineError(fileName, number, "the user is named before");
    }
  }
  return accounts;
}

Result<WebAccounts> loadWebAccounts(const std::string& path) {
  Result<std::string> text = readSettingsFile(path, kMaxWebAccountsFileBytes);
  if (!text.ok()) return text.error();
  return parseWebAccounts(text.value(), path);
}

}  // namespace nimbrel::receiver
