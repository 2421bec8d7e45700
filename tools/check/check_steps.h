#pragma once

// The steps of nimbrel-check, one group per file: the options and the proxies
// (option_steps.cpp), the probes and the collection (collection_steps.cpp), the dial and the
// report (dial_steps.cpp), from what the agent's own connection attempt showed as it ran
// (observed_attempt.cpp). runCheck puts them in order.

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/agent_settings.h"
#include "agent/options.h"
#include "agent/server_url.h"
#include "base/environment.h"
#include "base/outside_world.h"
#include "base/result.h"
#include "base/url.h"
#include "check_report.h"
#include "metadata/collection_observer.h"
#include "metadata/report_request.h"
#include "net/http/proxy_selection.h"
#include "net/websocket/dial_trace.h"
#include "report/instance_metadata.h"
#include "run_check.h"

namespace nimbrel::check {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

inline milliseconds elapsedSince(Clock::time_point start) {
  return std::chrono::duration_cast<milliseconds>(Clock::now() - start);
}

// The agent's own limit, lowered to -timeout when that is shorter.
inline milliseconds capped(milliseconds agents, const std::optional<milliseconds>& timeout) {
  return timeout ? std::min(agents, *timeout) : agents;
}

std::string orNotGiven(const std::string& value);

// The proxy as libcurl is given it (its kind's usual port when the variable names none), with
// the user and a masked password when the variable holds them.
std::string proxyText(const ProxyURL& proxy);

// ---- The options and the proxies.

Step optionsStep(const Options& opts, const ResolvedServerURL& server);

struct ProxyStep {
  Step step;
  bool metadataProxied = false;  // a proxy would carry the metadata requests
};
ProxyStep proxyStep(const std::string& metadataAddress, const std::string& serverURL,
                    const Environment& environment);

// ---- The probes and the collection, from what the collection told its observer.

struct ProbeSeen {
  CloudProvider provider;
  HttpExchangeRecord record;
};
struct RequestSeen {
  HttpExchangeRecord record;
  std::optional<Status> token;  // set when this request was a token request
};
struct FieldSeen {
  std::string field;
  ValueSource source;
  std::string error;
  std::vector<RequestSeen> requests;  // the service's requests for this value
};
struct CollectionSeen {
  std::vector<ProbeSeen> probes;
  std::optional<std::pair<CloudProvider, ProviderChoice>> provider;
  std::vector<RequestSeen> pending;  // requests not yet claimed by a field
  std::vector<FieldSeen> fields;
  milliseconds detectionTook{0};
  milliseconds collectionTook{0};
};

CollectionObserver observerInto(CollectionSeen& seen);
Step providerStep(const CollectionSeen& seen, const Options& opts, bool metadataProxied);
Step metadataStep(const CollectionSeen& seen, const Result<Report>& report, const Options& opts);

// ---- The agent's connection attempt, as its observers saw it.

struct ObservedAttempt {
  CollectionSeen collection;
  std::optional<URL> url;  // the server URL as the attempt parsed it; none when it did not parse
  DialTrace trace;
  std::optional<Status> dial;  // how the dial ended (the client's error); none when none began
  milliseconds dialTook{0};
  // The report's record and JSON, or why there is none (the collection's error).
  std::optional<Result<Report>> report;
  std::optional<Status> write;  // the write of the report (held back without -send)
  milliseconds writeTook{0};
  // -send, once the report went out: the server's close, none when it stayed silent, or how the
  // connection ended otherwise.
  std::optional<Result<std::optional<ServerClose>>> answer;
  milliseconds answerWaited{0};
  Status ended;  // what the attempt returned
  bool dialled() const { return dial && dial->ok(); }
};

// Runs the agent's own connection attempt once, connectAndReport with `agent`'s settings, their
// limits lowered to `flags.timeout`, and the check's observers. The first report ends it, as the
// stop would; without `flags.send` the report is held back from the server, with it the server's
// answer is awaited for `flags.answerWait` before the connection closes. When the attempt
// ends before its report (the URL, the dial), the agent's sendMetadata still makes the report,
// for a connection that goes nowhere, so that the collection shows.
ObservedAttempt observeAttempt(const std::string& serverURL, const ReportRequest& request,
                               const AgentSettings& agent, const CheckFlags& flags);

// ---- The dial and the report.

// The client certificate of NIMBREL_CLIENT_CERT / NIMBREL_CLIENT_KEY as the dial loads it; none
// when neither is set.
std::optional<Step> clientCertificateStep(const std::string& serverURL, const OutsideWorld& world);

Step serverStep(const std::string& serverURL, const ObservedAttempt& attempt,
                const Environment& environment);

// The report as the agent made it, whether it went out whole (-send), and what the server
// answered.
Step reportStep(const ObservedAttempt& attempt, bool send);
bool reportSent(const ObservedAttempt& attempt, bool send);
// The server closed the connection after the report (with a close frame or without one).
bool reportRefused(const ObservedAttempt& attempt);

}  // namespace nimbrel::check
