#pragma once

#include <mutex>
#include <string>

namespace nimbrel::receiver {

// Serves one accepted connection until it ends: completes the upgrade (101 with the accept value,
// 404 for another path, 400 for a faulty request), then reads the client's frames and prints one
// line per text message to standard output: arrival time, peer address, the message. Answers pings
// with pongs and a close frame with a close frame. A protocol error is logged and ends the
// connection. Shuts the socket down before returning; closing it is the caller's.
void serveConnection(int socket, const std::string& peer, const std::string& path,
                     std::mutex& outputLock);

}  // namespace nimbrel::receiver
