/*
 * Hands submitted jobs, oldest first, to a fixed set of threads through one bounded queue. Once
 * stop() has run, submit() takes nothing more and the workers end.
 */
#include "receiver/net/answer_builders.h"

namespace nimbrel::receiver {

AnswerBuilders::AnswerBuilders(unsigned threads, std::size_t maxQueued) : maxQueued_(maxQueued) {
  for (unsigned i = 0; i < threads; ++i) {
    threads_.emplace_back([this](const std::stop_token& stop) { work(stop); });
  }
}

AnswerBuilders::~AnswerBuilders() {
  stop();
}

bool AnswerBuilders::submit(Job job) {
  {
    std::lock_guard guard(lock_);
    if (stopped_ || queue_.size() >= maxQueued_) return false;
    queue_.push_back(std::move(job));
  }
  wake_.notify_one();
  return true;
}

void AnswerBuilders::stop() {
  std::deque<Job> dropped;
  {
    std::lock_guard guard(lock_);
    if (stopped_) return;
    stopped_ = true;
    dropped.swap(queue_);
  }
  // A job holds its connection: it goes here, outside the lock.
  dropped.clear();
  // Every thread is asked before the first join, so running jobs wind down side by side; the
  // request also wakes idle workers.
  for (std::jthread& thread : threads_) thread.request_stop();
  for (std::jthread& thread : threads_) thread.join();
}

void AnswerBuilders::work(const std::stop_token& stop) {
  for (;;) {
    Job job;
    {
      std::unique_lock guard(lock_);
      // False only when a stop is requested and the queue is empty.
      if (!wake_.wait(guard, stop, [this] { return !queue_.empty(); })) return;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    job(stop);
  }
}

}  // namespace nimbrel::receiver
