#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace nimbrel::receiver {

// The account IDs of an -accounts-file's text: one a line, blanks around it trimmed; blank lines
// and lines starting with '#' skipped; a line may end in "\r\n". A file without any is refused
// (it would refuse every report), as is an ID longer than a report's account_id may be; an error
// names the file and the line.
Result<std::vector<std::string>> parseAccountsFile(std::string_view text,
                                                   std::string_view fileName);

// The file read and parsed; the error names it and says why.
Result<std::vector<std::string>> loadAccountsFile(const std::string& path);

}  // namespace nimbrel::receiver
