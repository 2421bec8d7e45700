#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "receiver/trust/client_identity.h"

namespace nimbrel::receiver {

// The WebSocket sessions open, so that a stop can tell every agent that the receiver is going
// away (close 1001) before its connection ends, and a reload can close those it no longer allows.
// Safe to use from every thread.
class AgentSessions {
 public:
  // Starts the session's closing with this code and reason. It must only post to the session's
  // strand, as it is called from the stopping or reloading thread.
  using Close = std::function<void(std::uint16_t code, std::string reason)>;
  // The close code of a connection a reload no longer allows.
  static constexpr std::uint16_t kPolicyViolation = 1008;

  // A session of `peer`, with the identity its certificate gave (none without one). One added
  // after goAwayAll() is told at once.
  std::uint64_t add(Close close, std::string peer, std::shared_ptr<const ClientIdentity> identity);
  void remove(std::uint64_t id);
  // The account of the last report the session's fleet took.
  void setAccount(std::uint64_t id, std::string account);

  struct Open {
    Close close;
    std::string peer;
    std::shared_ptr<const ClientIdentity> identity;
    std::string account;  // its certificate's, else its last report's; empty before one
  };
  std::vector<Open> list() const;

  // Tells every session to go away.
  void goAwayAll();
  // Waits until every session has ended, or `timeout` passed; false then.
  bool waitUntilNone(std::chrono::steady_clock::duration timeout);

 private:
  mutable std::mutex lock_;
  std::condition_variable none_;
  std::map<std::uint64_t, Open> sessions_;
  std::uint64_t nextID_ = 1;
  bool goingAway_ = false;
};

}  // namespace nimbrel::receiver
