/*
 * Reads an accounts file into a list of IDs, in file order with duplicates kept. Loading caps the
 * file's size and hands the text to the parser, which stops at the first over-long ID.
 */
#include "receiver/trust/accounts_file.h"

#include <cctype>

#include "receiver/config/settings_file.h"
#include "report/report_fields.h"

namespace nimbrel::receiver {
namespace {

// 100,000 accounts of 40 bytes; a file beyond is not a list of accounts.
constexpr off_t kMaxAccountsFileBytes = 4 << 20;

// The longest account ID a report may carry.
constexpr std::size_t kAccountIDMaxSize = reportField(&InstanceMetadata::AccountID).maxSize;

}  // namespace

Result<std::vector<std::string>> parseAccountsFile(std::string_view text,
                                                   std::string_view fileName) {
  std::vector<std::string> accounts;
  for (std::size_t number = 1; !text.empty(); ++number) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // The last line may lack a newline; the empty rest then ends the loop.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    // isspace is undefined for a negative char, hence the cast.
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.front())) != 0) {
      line.remove_prefix(1);
    }
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back())) != 0) {
      line.remove_suffix(1);
    }
    // Tested after trimming, so an indented '#' starts a comment too, while one after an ID stays
    // part of it.
    if (line.empty() || line.starts_with('#')) continue;
    if (line.size() > kAccountIDMaxSize) {
      return Error{std::string(fileName) + ", line " + std::to_string(number) +
                       ": longer than an account ID may be (" + std::to_string(kAccountIDMaxSize) +
                       " bytes)",
                   ErrorKind::kMalformed};
    }
    accounts.emplace_back(line);
  }
  if (accounts.empty()) {
    return Error{std::string(fileName) + ": no accounts", ErrorKind::kMalformed};
  }
  return accounts;
}

Result<std::vector<std::string>> loadAccountsFile(const std::string& path) {
  Result<std::string> text = readSettingsFile(path, kMaxAccountsFileBytes);
  if (!text.ok()) return text.error();
  // The path serves as the name in the parser's errors.
  return parseAccountsFile(text.value(), path);
}

}  // namespace nimbrel::receiver
