#pragma once

#include <fmt/format.h>

#include <mutex>
#include <string>
#include <string_view>

namespace nimbrel {

// Writes one entry per message: the local date and time, a blank, the message, and a newline when
// the message lacks one. Each entry goes out whole in one write(2) under the lock, so entries of
// the main flow and of the signal watcher never interleave.
class Logger {
 public:
  explicit Logger(int fd) : fd_(fd) {}

  void log(std::string_view message);

  // Sends later entries to another descriptor (tests capture the log through a pipe).
  void redirect(int fd);

 private:
  std::mutex mutex_;
  int fd_;
};

// The process's logger, writing to standard error.
Logger& processLogger();

template <typename... Args>
void logLine(fmt::format_string<Args...> format, Args&&... args) {
  processLogger().log(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace nimbrel
