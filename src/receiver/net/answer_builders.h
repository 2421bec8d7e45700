#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

namespace nimbrel::receiver {

// A few threads of their own that build the answers that can take long (the fleet as JSON, the
// metrics of a large fleet), so that the network threads only move bytes: agents and /healthz are
// served while an answer is built. Each job gets a stop token to look at between chunks of its
// work, so that a stop never waits for a whole answer.
class AnswerBuilders {
 public:
  using Job = std::function<void(const std::stop_token&)>;

  AnswerBuilders(unsigned threads, std::size_t maxQueued);
  ~AnswerBuilders();
  AnswerBuilders(const AnswerBuilders&) = delete;
  AnswerBuilders& operator=(const AnswerBuilders&) = delete;

  // False when the queue is full or the builders have stopped: the job is not run.
  bool submit(Job job);
  // Asks the running jobs to give up, drops the queued ones (and what they hold) and waits for
  // the threads.
  void stop();

 private:
  void work(const std::stop_token& stop);

  const std::size_t maxQueued_;
  std::mutex lock_;
  std::condition_variable_any wake_;
  std::deque<Job> queue_;
  bool stopped_ = false;
  std::vector<std::jthread> threads_;
};

}  // namespace nimbrel::receiver
