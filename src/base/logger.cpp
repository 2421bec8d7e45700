#include "base/logger.h"

#include <unistd.h>

#include <cerrno>

#include "base/timestamp.h"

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

}  // namespace nimbrel
