#pragma once

#include <chrono>
#include <string>

namespace nimbrel::testing {

// A DNS server on 127.0.0.1:53 that takes every query and never answers, and a resolver
// configuration that asks it and waits long for each answer. The configuration is a resolv.conf of
// the test's own, mounted over /etc/resolv.conf in a mount namespace private to the calling thread
// (unshare(CLONE_NEWNS) leaves the other threads where they were); threads started by the calling
// thread afterwards, such as libcurl's resolver thread, see it too. Needs root and a network
// namespace of the test's own, as every test here has. Throws std::runtime_error when it cannot
// be set up.
class SilentResolver {
 public:
  // `answerWait`: how long the resolver waits for an answer (glibc caps it at 30 s).
  explicit SilentResolver(std::chrono::seconds answerWait);
  ~SilentResolver();
  SilentResolver(const SilentResolver&) = delete;
  SilentResolver& operator=(const SilentResolver&) = delete;

  // Whether a query arrived within `timeout`.
  bool waitForQuery(std::chrono::milliseconds timeout) const;

 private:
  int socket_ = -1;
  std::string configuration_;
};

}  // namespace nimbrel::testing
