#pragma once

#include <string>
#include <thread>

#include "support/loopback_listener.h"

namespace nimbrel::testing {

// A proxy on 127.0.0.1 that answers the first request (a CONNECT, say) with `answer`, byte for
// byte, and then waits for the client to go. One connection.
class OneAnswerProxy {
 public:
  explicit OneAnswerProxy(std::string answer);
  ~OneAnswerProxy();
  OneAnswerProxy(const OneAnswerProxy&) = delete;
  OneAnswerProxy& operator=(const OneAnswerProxy&) = delete;

  std::string url() const { return "http://" + listener_.address(); }

 private:
  LoopbackListener listener_{1};
  std::thread thread_;
};

}  // namespace nimbrel::testing
