/*
 * Points the process logger at a nameless temporary file and reads that file back from the start
 * whenever a test asks. Both the splitting into messages and the polling wait work on a fresh copy
 * of the whole text, so nothing is cached between calls.
 */
#include "support/log_capture.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "base/logger.h"

namespace nimbrel::testing {

LogCapture::LogCapture() {
  char name[] = "/tmp/nimbrel-log-XXXXXX";
  fd_ = mkstemp(name);
  // The file loses its name at once but lives on through the open descriptor, so closing that
  // removes it even if the test dies.
  unlink(name);
  processLogger().redirect(fd_);
}

LogCapture::~LogCapture() {
  // The logger must leave the descriptor before it is closed, or a later entry would go to a
  // closed or reused number.
  processLogger().redirect(STDERR_FILENO);
  close(fd_);
}

std::string LogCapture::text() const {
  std::string content;
  char buffer[4096];
  off_t offset = 0;
  for (;;) {
    // pread takes its own offset and leaves the descriptor's file position alone, which is where a
    // plain write would land next.
    const ssize_t n = pread(fd_, buffer, sizeof buffer, offset);
    if (n <= 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
    offset += n;
  }
  return content;
}

std::vector<std::string> LogCapture::messages() const {
  // Each entry is "YYYY/MM/DD HH:MM:SS " (20 bytes), the message and a newline.
  std::vector<std::string> messages;
  const std::string content = text();
  std::size_t start = 0;
  while (start < content.size()) {
    std::size_t end = content.find('\n', start);
    if (end == std::string::npos) end = content.size();
    // With start 0 and the newline at 25, this takes 5 bytes from position 20.
    messages.push_back(content.substr(start + 20, end - start - 20));
    start = end + 1;
  }
  return messages;
}

bool LogCapture::waitFor(const std::string& wanted, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The text is searched before the clock is read, so text already logged is found even with a
  // zero timeout.
  while (text().find(wanted) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace nimbrel::testing
