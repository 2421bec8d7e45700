#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>

#include "receiver/fleet/moment.h"

namespace nimbrel::receiver {

// The log lines a peer can cause without showing who it is: a failed TLS handshake, a WebSocket
// opening refused or failed, a connection that falls silent, a message that is not a report. At
// most kPerSecond of them are logged a second, whatever the number of peers; the rest are
// counted, and the next line logged says how many were left out. So one peer looping on
// handshakes fills neither the journal nor the disk, and the log still shows what goes on.
class PeerLines {
 public:
  // Ten peers failing once a second each are all logged; a flood costs at most 10 lines (about
  // 1 KB) a second, 3.6 MB an hour.
  static constexpr std::size_t kPerSecond = 10;

  explicit PeerLines(SteadyClock clock) : clock_(std::move(clock)) {}

  void log(std::string line);

 private:
  const SteadyClock clock_;
  std::mutex lock_;
  std::optional<SteadyTime> second_;  // when the second being counted began
  std::size_t logged_ = 0;            // in that second
  std::size_t leftOut_ = 0;           // since the last line logged
};

}  // namespace nimbrel::receiver
