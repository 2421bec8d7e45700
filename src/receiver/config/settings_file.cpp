/*
 * Reads a settings file whole and, on failure, puts the path before the reason while keeping the
 * error's kind.
 */
#include "receiver/config/settings_file.h"

#include "base/system_file.h"
#include "base/text.h"

namespace nimbrel::receiver {

Result<std::string> readSettingsFile(const std::string& path, off_t maxBytes) {
  Result<std::string> text = readSystemFile(path, maxBytes);
  if (text.ok()) return text;
  return Error{path + ": " + lowerFirstLetter(text.error().message), text.error().kind};
}

}  // namespace nimbrel::receiver
