// What a handler throws ends its own connection and no more: the thread serves on.

#include "receiver/net/serve_loop.h"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <memory>
#include <new>
#include <stdexcept>

#include "support/log_capture.h"

namespace nimbrel::receiver {
namespace {

TEST(ServeLoop, AHandlerThatThrowsEndsItsConnectionAndTheThreadServesOn) {
  testing::LogCapture log;
  boost::asio::io_context io;
  Metrics metrics;
  // What a session's handler holds: the session, released when the handler goes.
  auto session = std::make_shared<int>(1);
  const std::weak_ptr<int> held = session;
  int served = 0;
  boost::asio::post(io, [session = std::move(session)] { throw std::bad_alloc(); });
  boost::asio::post(io, [&served] { ++served; });
  boost::asio::post(io, [] { throw std::runtime_error("a fault\x1b[2J"); });
  boost::asio::post(io, [] { throw 42; });
  boost::asio::post(io, [&served] { ++served; });
  serveUntilStopped(io, metrics);
  EXPECT_TRUE(held.expired());
  EXPECT_EQ(served, 2);
  EXPECT_EQ(metrics.handlersFailed(), 3U);
  EXPECT_NE(log.text().find("a connection ended: the receiver failed in handling it: a "
                            "fault\\x1b[2J\n"),
            std::string::npos)
      << log.text();
}

}  // namespace
}  // namespace nimbrel::receiver
