#include "receiver/config/settings_file.h"

#include <cctype>

#include "base/system_file.h"

namespace nimbrel::receiver {

Result<std::string> readSettingsFile(const std::string& path, off_t maxBytes) {
  Result<std::string> text = readSystemFile(path, maxBytes);
  if (text.ok()) return text;
  std::string reason = text.error().message;
  if (!reason.empty()) {
    reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  }
  return Error{path + ": " + reason, text.error().kind};
}

}  // namespace nimbrel::receiver
