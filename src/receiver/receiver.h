#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/result.h"
#include "receiver/config/receiver_options.h"
#include "receiver/fleet/metrics.h"
#include "receiver/intake/report_intake.h"
#include "receiver/store/fleet_store.h"

namespace nimbrel::receiver {

// What the receiver takes from outside: its main makes the real ones once, a test its own. The
// periods and the threads have plain defaults.
struct ReceiverEnvironment {
  WallClock clock;
  SteadyClock steadyClock;  // how long ago: staleness, forgetting, history
  // Where the report lines go; needed without -quiet.
  std::shared_ptr<LineOutput> output;
  // The store -db names, opened; none keeps the fleet in memory only.
  std::unique_ptr<FleetStore> store;
  // The machine's host name, one of the names the HTTP side answers to.
  std::string machineName;
  std::chrono::milliseconds sweepPeriod{1000};
  // The threads serving every connection: a few are plenty, whatever the number of agents.
  unsigned threads = 2;
  // How long a stop lets the agents answer their close 1001 before every connection is cut.
  std::chrono::milliseconds stopGrace{1000};
};

// The running receiver: the fleet (restored from the store), the server on its address, the
// store writer, the sweep of stale and gone instances and, with a store shared with other
// receivers, the refresher that takes in what they wrote.
class Receiver {
 public:
  // Restores the fleet from the store, loads the certificate and the web users, listens and starts
  // serving. The error says which step failed (a store that cannot be read, a port in use, a
  // missing key, a line of the users file that is not a bcrypt hash).
  static Result<std::unique_ptr<Receiver>> start(const ReceiverOptions& options,
                                                 ReceiverEnvironment environment);
  ~Receiver();
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  // Stops accepting and serving, tells every agent the receiver is going away (close 1001),
  // ends every connection after at most the stop grace, gives up the answers being built and
  // writes the last changes.
  void stop();

  std::uint16_t port() const;
  // "ws://127.0.0.1:8080/ws" and "http://127.0.0.1:8080/", with the real port (the page's is
  // -web-listen's when given).
  std::string webSocketURL() const;
  std::string pageURL() const;

  // Reads the files of -web-users, -accounts-file and -cert, -key, -client-ca and -crl again (on
  // SIGHUP) and logs how that went: each of the three that cannot be used leaves what it sets as
  // it was. Then closes the agents' connections that are no longer allowed (a certificate revoked,
  // an account no longer listed); new connections get the new certificate.
  void reload();

  Fleet& fleet();
  Metrics& metrics();
  // Writes the fleet's changes now, as the writer does every -commit-period; false when the store
  // failed (and true without a store).
  bool commitNow();

 private:
  struct Parts;
  explicit Receiver(std::unique_ptr<Parts> parts);
  std::unique_ptr<Parts> parts_;
};

}  // namespace nimbrel::receiver
