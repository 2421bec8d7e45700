#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

namespace nimbrel::receiver {

// The WebSocket sessions open, so that a stop can tell every agent that the receiver is going
// away (close 1001) before its connection ends. Safe to use from every thread.
class AgentSessions {
 public:
  // `goAway` starts the session's closing; it must only post to the session's strand, as it is
  // called from the stopping thread. A session added after goAwayAll() is told at once.
  std::uint64_t add(std::function<void()> goAway);
  void remove(std::uint64_t id);

  // Tells every session to go away.
  void goAwayAll();
  // Waits until every session has ended, or `timeout` passed; false then.
  bool waitUntilNone(std::chrono::steady_clock::duration timeout);

 private:
  std::mutex lock_;
  std::condition_variable none_;
  std::map<std::uint64_t, std::function<void()>> sessions_;
  std::uint64_t nextID_ = 1;
  bool goingAway_ = false;
};

}  // namespace nimbrel::receiver
