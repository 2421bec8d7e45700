/*
 * Counts and logs what escapes a handler, then re-enters the event loop on the same thread.
 */
#include "receiver/net/serve_loop.h"

#include <exception>

#include "base/log_text.h"
#include "receiver/fleet/log_line.h"

namespace nimbrel::receiver {

void serveUntilStopped(boost::asio::io_context& io, Metrics& metrics) {
  for (;;) {
    try {
      // An exception leaves the io_context unstopped, so run() can be called again without
      // restart().
      io.run();
      return;
    } catch (const std::exception& failed) {
      metrics.handlerFailed();
      logLine("a connection ended: the receiver failed in handling it: {}",
              escapeForLog(failed.what()));
    } catch (...) {
      metrics.handlerFailed();
      logLine("a connection ended: the receiver failed in handling it");
    }
  }
}

}  // namespace nimbrel::receiver
