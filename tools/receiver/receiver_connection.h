#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>

namespace nimbrel::receiver {

// Serves one accepted connection until it ends: completes the upgrade (101 with the accept value,
// 404 for another path, 400 for a faulty request), then reads the client's frames and prints one
// line per text message to standard output: arrival time, peer address, the message. Answers pings
// with pongs and a close frame with a close frame. A protocol error is logged and ends the
// connection, and so does a request head or a frame that takes longer than `idleTimeout` to
// arrive; a write that cannot go out within it fails. Shuts the socket down before returning;
// closing it is the caller's.
void serveConnection(int socket, const std::string& peer, const std::string& path,
                     std::chrono::seconds idleTimeout, std::mutex& outputLock);

// Turns away a connection beyond the limit: a 503 answer if it fits without waiting, a log line,
// and the socket closed.
void refuseConnection(int socket, const std::string& peer, std::size_t open);

}  // namespace nimbrel::receiver
