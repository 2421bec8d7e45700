/*
 * Keeps the open sessions in one map, under one lock. goAwayAll() only asks them to close: an
 * entry leaves through remove() alone. The removal that empties the map wakes waitUntilNone().
 */
#include "receiver/net/agent_sessions.h"

namespace nimbrel::receiver {

namespace {
constexpr std::uint16_t kGoingAway = 1001;
}  // namespace

std::uint64_t AgentSessions::add(Close close, std::string peer,
                                 std::shared_ptr<const ClientIdentity> identity) {
  std::lock_guard guard(lock_);
  // Checked under the lock goAwayAll() takes, so a session is either in the map by then or sees
  // the flag here.
  if (goingAway_) close(kGoingAway, {});
  const std::uint64_t id = nextID_++;
  // Read first, as the identity is moved from below.
  std::string account = identity ? identity->account() : std::string();
  sessions_.emplace(
      id, Open{std::move(close), std::move(peer), std::move(identity), std::move(account)});
  return id;
}

void AgentSessions::remove(std::uint64_t id) {
  std::lock_guard guard(lock_);
  sessions_.erase(id);
  if (sessions_.empty()) none_.notify_all();
}

void AgentSessions::setAccount(std::uint64_t id, std::string account) {
  std::lock_guard guard(lock_);
  if (const auto found = sessions_.find(id); found != sessions_.end()) {
    found->second.account = std::move(account);
  }
}

std::vector<AgentSessions::Open> AgentSessions::list() const {
  std::lock_guard guard(lock_);
  std::vector<Open> open;
  open.reserve(sessions_.size());
  // Copies, so that the caller can use a session's close without holding the lock.
  for (const auto& [id, session] : sessions_) open.push_back(session);
  return open;
}

void AgentSessions::goAwayAll() {
  std::lock_guard guard(lock_);
  goingAway_ = true;
  for (const auto& [id, session] : sessions_) session.close(kGoingAway, {});
}

bool AgentSessions::waitUntilNone(std::chrono::steady_clock::duration timeout) {
  std::unique_lock guard(lock_);
  return none_.wait_for(guard, timeout, [this] { return sessions_.empty(); });
}

}  // namespace nimbrel::receiver
