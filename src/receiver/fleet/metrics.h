#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>

#include "receiver/fleet/rejection.h"

namespace nimbrel::receiver {

// The receiver's counters, updated from every thread.
class Metrics {
 public:
  // The upper bounds of the delay histogram's buckets, in seconds: a batch commits about once a
  // second, so most reports land between 0.1 and 1 s, and a struggling disk shows above.
  static constexpr std::array<double, 12> kDelayBuckets = {0.001, 0.005, 0.01, 0.025, 0.05, 0.1,
                                                           0.25,  0.5,   1,    2.5,   5,    10};

  void reportReceived() { reportsReceived_.fetch_add(1, std::memory_order_relaxed); }
  void reportRejected(Rejection why) {
    rejected_[static_cast<std::size_t>(why)].fetch_add(1, std::memory_order_relaxed);
  }
  void connectionOpened() { connectionsOpen_.fetch_add(1, std::memory_order_relaxed); }
  void connectionClosed() { connectionsOpen_.fetch_sub(1, std::memory_order_relaxed); }
  // The store's state: none until opened, then up or down with each commit.
  void storeOpened() { storeUp_.store(1); }
  void storeCommitted() {
    storeCommits_.fetch_add(1, std::memory_order_relaxed);
    storeUp_.store(1);
  }
  void storeFailed() {
    storeErrors_.fetch_add(1, std::memory_order_relaxed);
    storeUp_.store(0);
  }
  void observeStoreDelay(std::chrono::steady_clock::duration delay);
  void reportLineDropped() { reportLinesDropped_.fetch_add(1, std::memory_order_relaxed); }
  void loginFailed() { loginsFailed_.fetch_add(1, std::memory_order_relaxed); }

  std::uint64_t reportsReceived() const { return reportsReceived_.load(); }
  std::uint64_t rejected(Rejection why) const {
    return rejected_[static_cast<std::size_t>(why)].load();
  }
  std::int64_t connectionsOpen() const { return connectionsOpen_.load(); }
  std::uint64_t storeCommits() const { return storeCommits_.load(); }
  std::uint64_t storeErrors() const { return storeErrors_.load(); }
  // Whether the last commit failed: its changes are held in memory until one succeeds.
  bool storeDown() const { return storeUp_.load() == 0; }
  std::uint64_t reportLinesDropped() const { return reportLinesDropped_.load(); }
  std::uint64_t loginsFailed() const { return loginsFailed_.load(); }

  // The delay histogram as it stands: the count in each of kDelayBuckets (not cumulative), the
  // count of all and their sum in seconds.
  struct Delays {
    std::array<std::uint64_t, kDelayBuckets.size()> buckets{};
    std::uint64_t count = 0;
    double sum = 0;
  };
  Delays delays() const;
  // The store's state: -1 without a store, else 1 when the last commit succeeded and 0 when not.
  int storeUp() const { return storeUp_.load(); }

 private:
  std::atomic<std::uint64_t> reportsReceived_{0};
  std::array<std::atomic<std::uint64_t>, kRejectionCount> rejected_{};
  std::atomic<std::int64_t> connectionsOpen_{0};
  std::atomic<std::uint64_t> storeCommits_{0};
  std::atomic<std::uint64_t> storeErrors_{0};
  std::atomic<int> storeUp_{-1};  // -1 without a store
  std::atomic<std::uint64_t> reportLinesDropped_{0};
  std::atomic<std::uint64_t> loginsFailed_{0};
  mutable std::mutex delayLock_;
  Delays delays_;
};

}  // namespace nimbrel::receiver
