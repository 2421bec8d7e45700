#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <string>
#include <string_view>

#include "receiver/fleet/moment.h"

namespace nimbrel::receiver {

// Refused logins, counted per client address and per user name, so that neither one client
// guessing at many users nor a crowd guessing at one user gets more than a few guesses a second.
// Each address and each user may be refused kBurst times at once and earns one refusal back every
// kRefill; with none left, its logins are refused without a check (429, Retry-After) until it
// has earned one, however often it asks. A login that passed once is remembered before it comes
// here, so the readers already logged in are never held back by someone guessing at their name.
// Not locked: WebLogin calls it under its own lock.
class LoginThrottle {
 public:
  // A user who mistypes a few times is not held back; a guesser gets one guess a second.
  static constexpr int kBurst = 5;
  static constexpr std::chrono::seconds kRefill{1};
  // Addresses and users followed at once (a crowd of this many guessing holds about 1 MB); beyond,
  // those earning refusals back are forgotten first, and a new one with no room is held back.
  static constexpr std::size_t kMaxFollowed = 10000;

  // How long `address` and `user` must wait before their next check: zero when it may be made.
  std::chrono::seconds wait(std::string_view address, std::string_view user, SteadyTime now);
  // Counts a refused login against both.
  void refused(std::string_view address, std::string_view user, SteadyTime now);

 private:
  struct Bucket {
    double left = kBurst;  // refusals it may still have at once
    SteadyTime at{};       // when `left` was worked out
  };
  using Buckets = std::map<std::string, Bucket, std::less<>>;

  static double leftAt(const Bucket& bucket, SteadyTime now);
  static std::chrono::seconds waitOf(const Buckets& buckets, std::string_view key, SteadyTime now);
  static void take(Buckets& buckets, std::string_view key, SteadyTime now);

  Buckets addresses_;
  Buckets users_;
};

// The address of a peer written "address:port" or "[address]:port", without the port.
std::string_view addressOf(std::string_view peer);

}  // namespace nimbrel::receiver
