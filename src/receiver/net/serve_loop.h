#pragma once

#include <boost/asio/io_context.hpp>

#include "receiver/fleet/metrics.h"

namespace nimbrel::receiver {

// Runs `io` on this thread until it is stopped or has no more work. What a handler throws (a
// std::bad_alloc while an answer is built, a fault of ours) ends only the connection it was
// handling: the exception leaves the handler, the session the handler held goes with it (its
// socket closed, its ticket given back), the failure is logged and counted
// (nimbrel_connections_failed_total), and the thread goes on serving every other connection. The
// process lives on.
void serveUntilStopped(boost::asio::io_context& io, Metrics& metrics);

}  // namespace nimbrel::receiver
