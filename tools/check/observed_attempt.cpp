// The agent's own connection attempt, run once with the check's observers.

#include <memory>
#include <utility>

#include "agent/report_connection.h"
#include "agent/stop_channel.h"
#include "check_steps.h"

namespace nimbrel::check {
namespace {

// The connection the attempt writes to. Without -send the report is held back; with it the report
// goes out and, before the connection closes, the server's answer to it is awaited: the agent
// itself never reads it.
class CheckConnection final : public WebSocketConnection {
 public:
  CheckConnection(std::unique_ptr<WebSocketConnection> dialled, const CheckFlags& flags,
                  ObservedAttempt* seen)
      : dialled_(std::move(dialled)), flags_(flags), seen_(seen) {}
  Status writeText(std::string_view message) override {
    if (!dialled_ || !flags_.send) return {};
    Status written = dialled_->writeText(message);
    wrote_ = written.ok();
    return written;
  }
  Result<std::optional<ServerClose>> awaitServerClose(std::chrono::milliseconds wait) override {
    if (!dialled_) return std::optional<ServerClose>();
    return dialled_->awaitServerClose(wait);
  }
  void close() override {
    if (wrote_ && seen_ != nullptr) {
      const Clock::time_point start = Clock::now();
      seen_->answer = dialled_->awaitServerClose(capped(flags_.answerWait, flags_.timeout));
      seen_->answerWaited = elapsedSince(start);
      wrote_ = false;
    }
    if (dialled_) dialled_->close();
  }

 private:
  std::unique_ptr<WebSocketConnection> dialled_;
  const CheckFlags& flags_;
  ObservedAttempt* seen_;
  bool wrote_ = false;  // a report went out whole: its answer is still to hear
};

// `dialer`'s dial, with every connection it makes the check's.
class CheckDialer final : public ServerDialer {
 public:
  CheckDialer(std::shared_ptr<const ServerDialer> dialer, const CheckFlags& flags,
              ObservedAttempt* seen)
      : dialer_(std::move(dialer)), flags_(flags), seen_(seen) {}
  Result<std::unique_ptr<WebSocketConnection>> dial(const URL& url,
                                                    const WebSocketDialLimits& limits,
                                                    const OutsideWorld& world,
                                                    const Interrupt* interrupt,
                                                    DialTrace* trace) const override {
    Result<std::unique_ptr<WebSocketConnection>> dialled =
        dialer_->dial(url, limits, world, interrupt, trace);
    if (!dialled.ok()) return dialled;
    return std::unique_ptr<WebSocketConnection>(
        std::make_unique<CheckConnection>(std::move(dialled).value(), flags_, seen_));
  }

 private:
  std::shared_ptr<const ServerDialer> dialer_;
  const CheckFlags& flags_;
  ObservedAttempt* seen_;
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
  settings.dialServer = std::make_shared<const CheckDialer>(agent.dialServer, flags, &seen);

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
    CheckConnection nowhere(nullptr, flags, nullptr);
    // Its outcome is the collection's, which the observer was told.
    static_cast<void>(sendMetadata(nowhere, request, settings, observer));
  }
  return seen;
}

}  // namespace nimbrel::check
