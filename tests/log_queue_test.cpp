// The receiver's log: entries are taken without ever waiting, whatever the output does; those
// beyond the bound are dropped and counted once the output catches up; a stop does not wait for
// a reader. The network threads and the fleet log through it, so none of them can be held up by
// standard error.

#include "base/log_queue.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "support/eventually.h"

namespace nimbrel {
namespace {

using namespace std::chrono_literals;

// An output whose reader takes nothing until it is let go.
class StalledOutput : public LineOutput {
 public:
  bool write(std::string_view text) override {
    std::unique_lock guard(lock_);
    ++writes_;
    changed_.notify_all();
    changed_.wait(guard, [this] { return reading_ || interrupted_; });
    if (!reading_) return false;
    taken_ += text;
    return true;
  }
  void interrupt() override {
    std::lock_guard guard(lock_);
    interrupted_ = true;
    changed_.notify_all();
  }

  void read() {
    std::lock_guard guard(lock_);
    reading_ = true;
    changed_.notify_all();
  }
  bool waitForAWrite() {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, 10s, [this] { return writes_ > 0; });
  }
  std::string taken() {
    std::lock_guard guard(lock_);
    return taken_;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  int writes_ = 0;
  bool reading_ = false;
  bool interrupted_ = false;
  std::string taken_;
};

std::size_t countOf(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
    ++count;
  return count;
}

TEST(LogQueueTest, EntriesBeyondTheBoundAreDroppedAndCountedOnceTheOutputCatchesUp) {
  auto output = std::make_shared<StalledOutput>();
  // Each entry: a 20-byte date prefix, the message and a newline. The first (26 bytes) counts
  // until it is written; 13 of 70 bytes fit beside it in 1000.
  LogQueue log(output, 1000);
  log.log("first");
  ASSERT_TRUE(output->waitForAWrite());
  const std::string line(49, 'x');
  for (int i = 0; i < 100; ++i) log.log(line);  // would never return if a log waited
  output->read();
  ASSERT_TRUE(testing::eventually([&] {
    return output->taken().find("standard error did not keep up") != std::string::npos;
  })) << output->taken();
  const std::string taken = output->taken();
  EXPECT_EQ(countOf(taken, " first\n"), 1U);
  EXPECT_EQ(countOf(taken, line + "\n"), 13U);
  EXPECT_EQ(countOf(taken, " log: 87 lines dropped: standard error did not keep up\n"), 1U)
      << taken;
  // Caught up, nothing more is dropped.
  log.log("later");
  EXPECT_TRUE(testing::eventually([&] { return output->taken().ends_with(" later\n"); }));
}

TEST(LogQueueTest, AStopDoesNotWaitForAReader) {
  auto output = std::make_shared<StalledOutput>();
  LogQueue log(output);
  for (int i = 0; i < 10; ++i) log.log("waiting");
  ASSERT_TRUE(output->waitForAWrite());
  log.stop();  // returns: the write that waited is interrupted, the rest dropped
  log.log("after the stop");
  EXPECT_EQ(output->taken(), "");
}

}  // namespace
}  // namespace nimbrel
