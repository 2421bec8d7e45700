#pragma once

#include <fmt/format.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/line_output.h"

namespace nimbrel {

// A log that never holds up the thread that logs: entries are taken without waiting and written to
// the output (standard error, through descriptorOutput) by a thread of its own. At most `capacity`
// bytes of entries wait; an entry beyond is dropped and counted, and once the output has taken
// every entry that waited, one entry says how many were dropped. A server's threads log through
// it, so that a stalled journal or a pipe nobody reads freezes neither serving nor a stop.
class LogQueue {
 public:
  // Some thousands of lines: a burst of failures is kept whole, and a reader that stalls for
  // longer loses lines, not memory.
  static constexpr std::size_t kCapacity = 256 * 1024;

  explicit LogQueue(std::shared_ptr<LineOutput> output, std::size_t capacity = kCapacity);
  ~LogQueue();
  LogQueue(const LogQueue&) = delete;
  LogQueue& operator=(const LogQueue&) = delete;

  // Queues one entry: the date and time, a blank, the message and a newline, as Logger writes.
  void log(std::string_view message);
  // Writes what is waiting as far as the output takes it without waiting, then ends the thread.
  void stop();

 private:
  void run();

  std::shared_ptr<LineOutput> output_;
  const std::size_t capacity_;
  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<std::string> queue_;
  std::size_t queuedBytes_ = 0;
  std::size_t dropped_ = 0;
  bool stopping_ = false;
  std::thread writer_;  // last: it starts once the rest is ready
};

// Sends the lines of queuedLogLine to `queue` (none: back to processLogger()). A program's main
// sets it once it has made the queue and clears it before the queue ends.
void setProcessLogQueue(LogQueue* queue);

// Logs through the process's queue once main has set one; before that, and in tests that run a
// server in-process, through processLogger(), which writes at once.
void queuedLog(std::string_view message);

template <typename... Args>
void queuedLogLine(fmt::format_string<Args...> format, Args&&... args) {
  queuedLog(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace nimbrel
