#pragma once

// The steps of nimbrel-check, one group per file: the options and the proxies
// (option_steps.cpp), the probes and the collection (collection_steps.cpp), the dial and the
// report (dial_steps.cpp). runCheck runs them in order.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/options.h"
#include "agent/server_url.h"
#include "base/environment.h"
#include "base/result.h"
#include "check_report.h"
#include "metadata/collection_observer.h"
#include "net/http/proxy_selection.h"
#include "net/websocket/websocket_client.h"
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

// ---- The dial and the report.

// The client certificate of NIMBREL_CLIENT_CERT / NIMBREL_CLIENT_KEY as the dial loads it; none
// when neither is set.
std::optional<Step> clientCertificateStep(const std::string& serverURL,
                                          const CheckSettings& settings);

struct DialOutcome {
  Step step;
  std::unique_ptr<WebSocketConnection> connection;
};
DialOutcome serverStep(const std::string& serverURL, const CheckSettings& settings);

struct ReportOutcome {
  Step step;
  std::string json;   // the report, empty when the collection failed
  bool sent = false;  // -send, and the report went out whole
};
ReportOutcome reportStep(const Result<Report>& collected, WebSocketConnection* connection,
                         bool send);

}  // namespace nimbrel::check
