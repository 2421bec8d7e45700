#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>

#include "receiver/fleet/fleet.h"
#include "receiver/intake/report_check.h"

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

  // Prometheus's text format (version 0.0.4): the counters above and, from `fleet` at `now`, the
  // instances by state and each instance's last report time. Gives up, with a partial text, when
  // `stop` is asked.
  std::string render(const Fleet& fleet, Moment now, const std::stop_token& stop = {}) const;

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
  std::array<std::uint64_t, kDelayBuckets.size()> delayBuckets_{};  // not cumulative
  std::uint64_t delayCount_ = 0;
  double delaySum_ = 0;
};

// A label value as the text format writes it: control characters, invalid UTF-8 and the
// characters that reorder text shown as escapeForLog shows them (line feeds kept), then
// backslash, double quote and line feed escaped.
std::string escapeLabelValue(std::string_view value);

}  // namespace nimbrel::receiver
