#pragma once

#include <chrono>

#include "support/fake_dns_server.h"
#include "support/system_files.h"

namespace nimbrel::testing {

// A DNS server on 127.0.0.1:53 that takes every query and never answers, and a resolver
// configuration of the calling thread's own (SystemFiles) that asks it and waits long for each
// answer. Needs root and a network namespace of the test's own, as every test here has.
class SilentResolver {
 public:
  // `answerWait`: how long the resolver waits for an answer (the C library caps it at 30 s).
  explicit SilentResolver(std::chrono::seconds answerWait);

  // Whether a query arrived within `timeout`.
  bool waitForQuery(std::chrono::milliseconds timeout) const;

 private:
  SystemFiles files_;
  FakeDnsServer server_;
};

}  // namespace nimbrel::testing
