/*
 * Keeps one closing callback per open session under a single lock, so that a stop can call them
 * all and then wait until the sessions have been removed.
 */
#include "agent_sessions.h"

namespace nimbrel::receiver {

std::uint64_t AgentSessions::add(std::function<void()> goAway) {
  std::lock_guard guard(lock_);
  // Runs with the lock held: a callback that called back into this class would deadlock.
  if (goingAway_) goAway();
  const std::uint64_t id = nextID_++;
  sessions_.emplace(id, std::move(goAway));
  return id;
}

void AgentSessions::remove(std::uint64_t id) {
  std::lock_guard guard(lock_);
  sessions_.erase(id);
  if (sessions_.empty()) none_.notify_all();
}

void AgentSessions::goAwayAll() {
  std::lock_guard guard(lock_);
  goingAway_ = true;
  for (const auto& [id, goAway] : sessions_) goAway();
}

bool AgentSessions::waitUntilNone(std::chrono::steady_clock::duration timeout) {
  std::unique_lock guard(lock_);
  return none_.wait_for(guard, timeout, [this] { return sessions_.empty(); });
}

}  // namespace nimbrel::receiver
