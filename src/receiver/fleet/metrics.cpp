/*
 * Keeps the store delay histogram, its buckets, count and sum changed and copied under one lock.
 */
#include "receiver/fleet/metrics.h"

namespace nimbrel::receiver {

void Metrics::observeStoreDelay(std::chrono::steady_clock::duration delay) {
  const double seconds = std::chrono::duration<double>(delay).count();
  std::lock_guard guard(delayLock_);
  // A 12 s delay fits no bucket: only count and sum show it.
  for (std::size_t i = 0; i < kDelayBuckets.size(); ++i) {
    if (seconds <= kDelayBuckets[i]) {
      ++delays_.buckets[i];
      break;
    }
  }
  ++delays_.count;
  delays_.sum += seconds;
}

Metrics::Delays Metrics::delays() const {
  std::lock_guard guard(delayLock_);
  return delays_;
}

}  // namespace nimbrel::receiver
