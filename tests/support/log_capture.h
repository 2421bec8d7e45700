#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace nimbrel::testing {

// Sends the process logger to a temporary file for the life of the object and gives back what
// was logged; the logger writes to standard error again afterwards.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Everything logged so far, entries whole, date prefixes included.
  std::string text() const;
  // The messages logged so far, one per entry, without the date prefix and the newline.
  std::vector<std::string> messages() const;
  // Waits until a logged message contains `wanted`; false on time-out.
  bool waitFor(const std::string& wanted, std::chrono::milliseconds timeout) const;

 private:
  int fd_;
};

}  // namespace nimbrel::testing
