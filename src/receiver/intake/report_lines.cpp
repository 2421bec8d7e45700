/*
 * Moves lines from many callers to one writer thread through a queue bounded in bytes. push()
 * either queues a line or counts it as dropped, and run() writes outside the lock, so a slow
 * output does not block callers. Both sides share the drop counter, which marks an episode while
 * it is above zero.
 */
#include "receiver/intake/report_lines.h"

#include "receiver/fleet/log_line.h"

namespace nimbrel::receiver {

ReportLines::ReportLines(std::shared_ptr<LineOutput> output, Metrics& metrics, std::size_t capacity)
    : output_(std::move(output)),
      metrics_(metrics),
      capacity_(capacity),
      writer_([this] { run(); }) {}

ReportLines::~ReportLines() {
  stop();
}

void ReportLines::push(std::string line) {
  bool queued = false;
  bool firstDrop = false;
  {
    std::lock_guard guard(lock_);
    if (stopping_) return;
    // The line being written still counts: with a capacity of 100 and 60 bytes in a write, a line
    // of 50 is dropped although the queue is empty.
    queued = queuedBytes_ + line.size() <= capacity_;
    if (queued) {
      queuedBytes_ += line.size();
      queue_.push_back(std::move(line));
    } else {
      firstDrop = droppedInEpisode_++ == 0;
    }
  }
  if (queued) return wake_.notify_one();
  dropped(firstDrop);
}

void ReportLines::dropped(bool firstOfEpisode) {
  metrics_.reportLineDropped();
  if (firstOfEpisode) {
    logLine("report lines: the output does not keep up; lines are dropped until it does");
  }
}

void ReportLines::stop() {
  {
    std::lock_guard guard(lock_);
    if (stopping_) return;
    stopping_ = true;
  }
  wake_.notify_one();
  // The flag is set first, so the writer, once its write returns, drains the queue and ends
  // instead of waiting again.
  output_->interrupt();
  writer_.join();
}

void ReportLines::run() {
  for (;;) {
    std::string line;
    {
      std::unique_lock guard(lock_);
      wake_.wait(guard, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      line = std::move(queue_.front());
      queue_.pop_front();
    }
    const bool written = output_->write(line);
    bool firstDrop = false;
    std::size_t episode = 0;
    {
      std::lock_guard guard(lock_);
      queuedBytes_ -= line.size();
      if (!written) firstDrop = droppedInEpisode_++ == 0;
      // The episode ends when the output has taken every line that waited.
      if (written && queue_.empty()) std::swap(episode, droppedInEpisode_);
    }
    if (!written) dropped(firstDrop);
    if (episode > 0) logLine("report lines: the output keeps up again; {} lines dropped", episode);
  }
}

}  // namespace nimbrel::receiver
