#include "base/log_queue.h"

#include <atomic>
#include <chrono>

#include "base/logger.h"
#include "base/timestamp.h"

namespace nimbrel {
namespace {

std::atomic<LogQueue*> processQueue{nullptr};

std::string entryOf(std::string_view message) {
  std::string entry = formatLogPrefix(std::chrono::system_clock::now());
  entry += message;
  if (entry.back() != '\n') entry += '\n';
  return entry;
}

}  // namespace

LogQueue::LogQueue(std::shared_ptr<LineOutput> output, std::size_t capacity)
    : output_(std::move(output)), capacity_(capacity), writer_([this] { run(); }) {}

LogQueue::~LogQueue() {
  stop();
}

void LogQueue::log(std::string_view message) {
  std::string entry = entryOf(message);
  {
    std::lock_guard guard(lock_);
    if (stopping_) return;
    if (queuedBytes_ + entry.size() > capacity_) {
      ++dropped_;
      return;
    }
    queuedBytes_ += entry.size();
    queue_.push_back(std::move(entry));
  }
  wake_.notify_one();
}

void LogQueue::stop() {
  {
    std::lock_guard guard(lock_);
    if (stopping_) return;
    stopping_ = true;
  }
  wake_.notify_one();
  output_->interrupt();
  writer_.join();
}

void LogQueue::run() {
  for (;;) {
    std::string entry;
    {
      std::unique_lock guard(lock_);
      wake_.wait(guard, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      entry = std::move(queue_.front());
      queue_.pop_front();
    }
    const bool written = output_->write(entry);
    std::size_t dropped = 0;
    {
      std::lock_guard guard(lock_);
      queuedBytes_ -= entry.size();
      if (!written) ++dropped_;
      // The output has caught up when it has taken every entry that waited.
      if (written && queue_.empty()) std::swap(dropped, dropped_);
    }
    if (dropped > 0 && !output_->write(entryOf(fmt::format(
                           "log: {} lines dropped: standard error did not keep up", dropped)))) {
      std::lock_guard guard(lock_);
      dropped_ += dropped;
    }
  }
}

void setProcessLogQueue(LogQueue* queue) {
  processQueue.store(queue);
}

void queuedLog(std::string_view message) {
  if (LogQueue* queue = processQueue.load()) return queue->log(message);
  processLogger().log(message);
}

}  // namespace nimbrel
