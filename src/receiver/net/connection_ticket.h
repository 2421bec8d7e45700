#pragma once

#include <string>
#include <utility>

#include "receiver/fleet/metrics.h"

namespace nimbrel::receiver {

// Held by a connection from its accept to its end: counts it as open.
class ConnectionTicket {
 public:
  ConnectionTicket(Metrics& metrics, std::string peer) : metrics_(metrics), peer_(std::move(peer)) {
    metrics_.connectionOpened();
  }
  ~ConnectionTicket() { metrics_.connectionClosed(); }
  ConnectionTicket(const ConnectionTicket&) = delete;
  ConnectionTicket& operator=(const ConnectionTicket&) = delete;
  const std::string& peer() const { return peer_; }

 private:
  Metrics& metrics_;
  std::string peer_;
};

}  // namespace nimbrel::receiver
