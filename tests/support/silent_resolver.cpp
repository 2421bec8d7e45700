/*
 * Points the calling thread's resolver at a local DNS server scripted to stay silent, so that
 * lookups hang until they time out.
 */
#include "support/silent_resolver.h"

#include <string>

namespace nimbrel::testing {

SilentResolver::SilentResolver(std::chrono::seconds answerWait)
    : server_("127.0.0.1", {{"", FakeDnsServer::Action::kSilence, ""}}) {
  // With a single attempt, the wait is not repeated for retries.
  files_.put("/etc/resolv.conf", "nameserver 127.0.0.1\noptions attempts:1 timeout:" +
                                     std::to_string(answerWait.count()) + "\n");
}

bool SilentResolver::waitForQuery(std::chrono::milliseconds timeout) const {
  return server_.waitForQuestion("", timeout);
}

}  // namespace nimbrel::testing
