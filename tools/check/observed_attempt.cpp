// The agent's own connection attempt, run once with the check's observers.

#include <memory>
#include <utility>

#include "agent/report_connection.h"
#include "agent/stop_channel.h"
#include "check_steps.h"

namespace nimbrel::check {
namespace {

// The connection the attempt writes to when the check sends nothing: the report is held back, and
// the dialled connection, if there is one, is closed as the attempt closes it.
class HeldConnection final : public WebSocketConnection {
 public:
  explicit HeldConnection(std::unique_ptr<WebSocketConnection> dialled = nullptr)
      : dialled_(std::move(dialled)) {}
  Status writeText(std::string_view /*message*/) override { return {}; }
  void close() override {
    if (dialled_) dialled_->close();
  }

 private:
  std::unique_ptr<WebSocketConnection> dialled_;
};

// `dialer`'s dial, with every connection it makes held back.
class HoldingDialer final : public ServerDialer {
 public:
  explicit HoldingDialer(std::shared_ptr<const ServerDialer> dialer) : dialer_(std::move(dialer)) {}
  Result<std::unique_ptr<WebSocketConnection>> dial(const URL& url,
                                                    const WebSocketDialLimits& limits,
                                                    const OutsideWorld& world,
                                                    const Interrupt* interrupt,
                                                    DialTrace* trace) const override {
    Result<std::unique_ptr<WebSocketConnection>> dialled =
        dialer_->dial(url, limits, world, interrupt, trace);
    if (!dialled.ok()) return dialled;
    return std::unique_ptr<WebSocketConnection>(
        std::make_unique<HeldConnection>(std::move(dialled).value()));
  }

 private:
  std::shared_ptr<const ServerDialer> dialer_;
};

}  // namespace

ObservedAttempt observeAttempt(const std::string& serverURL, const ReportRequest& request,
                               const AgentSettings& agent, const CheckFlags& flags) {
  ObservedAttempt seen;
  // The agent's own limits, lowered to -timeout.
  AgentSettings settings = agent;
  settings.dial.handshakeTimeout = capped(agent.dial.handshakeTimeout, flags.timeout);
  settings.dial.writeTimeout = capped(agent.dial.writeTimeout, flags.timeout);
  settings.metadata.clientTimeout = capped(agent.metadata.clientTimeout, flags.timeout);
  settings.metadata.probeTimeout = capped(agent.metadata.probeTimeout, flags.timeout);
  if (!flags.send) settings.dialServer = std::make_shared<const HoldingDialer>(agent.dialServer);

  // The detection ends when the provider is chosen: the rest of the collection's time is the
  // service's.
  Clock::time_point started = Clock::now();
  Clock::time_point chosen = started;
  CollectionObserver collection = observerInto(seen.collection);
  collection.provider = [&, tell = collection.provider](CloudProvider provider,
                                                        ProviderChoice choice) {
    chosen = Clock::now();
    tell(provider, choice);
  };
  settings.metadata.observer = std::move(collection);

  StopChannel stop;
  AttemptObserver observer;
  observer.dialling = [&](const URL& url) {
    seen.url = url;
    started = Clock::now();
  };
  observer.dialTrace = &seen.trace;
  observer.dialled = [&](const Status& outcome) {
    seen.dial = outcome;
    seen.dialTook = elapsedSince(started);
  };
  observer.collecting = [&] { started = chosen = Clock::now(); };
  observer.collected = [&](const Result<Report>& report) {
    seen.report = report;
    seen.collection.detectionTook = std::chrono::duration_cast<milliseconds>(chosen - started);
    seen.collection.collectionTook = elapsedSince(seen.collection.provider ? chosen : started);
    started = Clock::now();
  };
  // One report is all the check makes: the attempt then ends as the stop would end it.
  observer.written = [&](const Status& outcome) {
    seen.write = outcome;
    seen.writeTook = elapsedSince(started);
    stop.close();
  };
  seen.ended = connectAndReport(serverURL, request, stop, settings, observer);
  if (!seen.report) {
    HeldConnection nowhere;
    // Its outcome is the collection's, which the observer was told.
    static_cast<void>(sendMetadata(nowhere, request, settings, observer));
  }
  return seen;
}

}  // namespace nimbrel::check
