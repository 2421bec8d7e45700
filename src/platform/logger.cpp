#include "platform/logger.h"

#include <unistd.h>

#include <cerrno>

#include "platform/timestamp.h"

namespace nimbrel {

void Logger::log(std::string_view message) {
  std::string entry = formatLogPrefix(std::chrono::system_clock::now());
  entry += message;
  if (entry.back() != '\n') entry += '\n';

  std::lock_guard lock(mutex_);
  std::string_view rest = entry;
  // One write normally takes the whole entry; a short write to a pipe only continues it.
  while (!rest.empty()) {
    const ssize_t written = ::write(fd_, rest.data(), rest.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return;
    }
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
}

void Logger::redirect(int fd) {
  std::lock_guard lock(mutex_);
  fd_ = fd;
}

Logger& processLogger() {
  static Logger logger(STDERR_FILENO);
  return logger;
}

std::string maskURLPassword(std::string_view url) {
  std::size_t authorityStart = 0;
  if (const std::size_t scheme = url.find("://"); scheme != std::string_view::npos) {
    authorityStart = scheme + 3;
  }
  const std::size_t authorityEnd = url.find_first_of("/?#", authorityStart);
  const std::string_view authority = url.substr(authorityStart, authorityEnd - authorityStart);
  const std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  const std::size_t colon = authority.find(':');
  if (colon == std::string_view::npos || colon > at) return std::string(url);
  std::string masked(url.substr(0, authorityStart + colon + 1));
  masked += "xxxxx";
  masked += url.substr(authorityStart + at);
  return masked;
}

}  // namespace nimbrel
