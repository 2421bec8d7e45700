/*
 * Limits login guessing with token buckets, one per address and one per user name. A bucket's
 * level is worked out from the time passed when it is read, so no timer runs. wait() only reads;
 * refused() charges both buckets after a failed check.
 */
#include "receiver/trust/login_throttle.h"

#include <algorithm>
#include <cmath>

namespace nimbrel::receiver {

double LoginThrottle::leftAt(const Bucket& bucket, SteadyTime now) {
  const double earned = std::chrono::duration<double>(now - bucket.at) / kRefill;
  // The inner max keeps a `now` earlier than `bucket.at` from taking refusals away.
  return std::min<double>(kBurst, bucket.left + std::max(0.0, earned));
}

std::chrono::seconds LoginThrottle::waitOf(const Buckets& buckets, std::string_view key,
                                           SteadyTime now) {
  const auto found = buckets.find(key);
  if (found == buckets.end()) {
    // A new one with no room left to follow it is held back: forgetting would let it guess freely.
    return buckets.size() < kMaxFollowed ? std::chrono::seconds(0) : kRefill;
  }
  const double left = leftAt(found->second, now);
  if (left >= 1) return std::chrono::seconds(0);
  // Rounded up so the wait never ends early: 0.4 left gives 0.6 s, so 1 s.
  return std::chrono::seconds(static_cast<long>(std::ceil((1 - left) * kRefill.count())));
}

void LoginThrottle::take(Buckets& buckets, std::string_view key, SteadyTime now) {
  auto found = buckets.find(key);
  if (found == buckets.end()) {
    if (buckets.size() >= kMaxFollowed) {
      // A full bucket answers as a new one would, so dropping it loses nothing.
      std::erase_if(buckets,
                    [&](const auto& entry) { return leftAt(entry.second, now) >= kBurst; });
    }
    if (buckets.size() >= kMaxFollowed) return;
    found = buckets.emplace(std::string(key), Bucket{kBurst, now}).first;
  }
  // Uses the old `at`, so it must come before the reset below: 0 left 2.5 s ago becomes 1.5.
  found->second.left = std::max(0.0, leftAt(found->second, now) - 1);
  found->second.at = now;
}

std::chrono::seconds LoginThrottle::wait(std::string_view address, std::string_view user,
                                         SteadyTime now) {
  return std::max(waitOf(addresses_, address, now), waitOf(users_, user, now));
}

void LoginThrottle::refused(std::string_view address, std::string_view user, SteadyTime now) {
  take(addresses_, address, now);
  take(users_, user, now);
}

// The result points into `peer`: "[::1]:443" gives "::1", and without a closing bracket or colon
// it is `peer` whole.
std::string_view addressOf(std::string_view peer) {
  if (peer.starts_with('[')) {
    const std::size_t end = peer.find(']');
    return end == std::string_view::npos ? peer : peer.substr(1, end - 1);
  }
  return peer.substr(0, peer.rfind(':'));
}

}  // namespace nimbrel::receiver
