#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/line_output.h"
#include "receiver/fleet/metrics.h"

namespace nimbrel::receiver {

// The output (base/line_output.h) is the platform's: the receiver's log writes through it too.
using nimbrel::descriptorOutput;
using nimbrel::LineOutput;

// Takes report lines from the network threads without ever waiting and writes them to the output
// on a thread of its own. At most `capacity` bytes of lines wait: a line beyond is dropped and
// counted (nimbrel_report_lines_dropped_total), the first drop of an episode logged, and the end
// of the episode logged with its count once the output has caught up.
class ReportLines {
 public:
  // Some seconds of a busy fleet's lines: a reader that stalls longer loses lines, not memory.
  static constexpr std::size_t kCapacity = 1024 * 1024;

  ReportLines(std::shared_ptr<LineOutput> output, Metrics& metrics,
              std::size_t capacity = kCapacity);
  ~ReportLines();
  ReportLines(const ReportLines&) = delete;
  ReportLines& operator=(const ReportLines&) = delete;

  void push(std::string line);
  // Writes what is waiting as far as the output takes it without waiting, then ends the thread.
  void stop();

 private:
  void run();
  void dropped(bool firstOfEpisode);

  std::shared_ptr<LineOutput> output_;
  Metrics& metrics_;
  const std::size_t capacity_;
  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<std::string> queue_;
  std::size_t queuedBytes_ = 0;
  std::size_t droppedInEpisode_ = 0;
  bool stopping_ = false;
  std::thread writer_;  // last: it starts once the rest is ready
};

}  // namespace nimbrel::receiver
