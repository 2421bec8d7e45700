#include "run_check.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>

#include "agent/server_url.h"
#include "build_facts.h"
#include "metadata/collect_metadata.h"
#include "metadata/instance_metadata.h"
#include "platform/curl_proxy.h"
#include "platform/http_client.h"
#include "platform/log_text.h"
#include "platform/proxy_selection.h"
#include "platform/text.h"
#include "platform/trust_store.h"
#include "platform/url.h"
#include "platform/websocket_client.h"

namespace nimbrel::check {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The agent's own limits; -timeout can only lower them.
constexpr milliseconds kAgentProbeTimeout{2000};
constexpr milliseconds kAgentRequestTimeout{5000};
constexpr milliseconds kAgentDialTimeout{30000};

constexpr ExtraOption kCheckOptions[] = {
    {"json", true, "print one JSON document with every step instead of text"},
    {"send", true, "also send one real report to the server"},
    {"timeout", false,
     "the longest wait of any one network step, in seconds (never longer than the agent's own)"},
};

milliseconds elapsedSince(Clock::time_point start) {
  return std::chrono::duration_cast<milliseconds>(Clock::now() - start);
}

milliseconds capped(milliseconds agents, const std::optional<milliseconds>& timeout) {
  return timeout ? std::min(agents, *timeout) : agents;
}

std::string millisecondsText(std::chrono::microseconds time) {
  return fmt::format("{:.1f} ms", static_cast<double>(time.count()) / 1000.0);
}

// The proxy as libcurl is given it (its kind's usual port when the variable names none), with
// the user and a masked password when the variable holds them.
std::string proxyText(const ProxyURL& proxy) {
  std::string text = curlProxyAddress(proxy, proxy.scheme);
  if (!proxy.user.empty() || proxy.hasPassword) {
    const std::size_t authority = text.find("://") + 3;
    text.insert(authority, proxy.user + (proxy.hasPassword ? ":xxxxx" : "") + "@");
  }
  return text;
}

// "GET /latest/api/token" for a request record.
std::string requestLine(const HttpExchangeRecord& record) {
  Result<URL> url = parseURL(record.url);
  return record.method + " " + (url.ok() ? url.value().requestURI() : record.url);
}

std::string answerText(const HttpExchangeRecord& record) {
  if (record.timedOut) return fmt::format("timed out after {} ms", record.elapsed.count());
  if (!record.error.empty()) return fmt::format("{} ({} ms)", record.error, record.elapsed.count());
  return fmt::format("{} ({} ms)", record.status, record.elapsed.count());
}

// ---- Step 1: the options and the environment as the agent reads them.

std::string orNotGiven(const std::string& value) {
  return value.empty() ? "(not given)" : value;
}

Step optionsStep(const Options& opts, const ResolvedServerURL& server) {
  Step step{"options"};
  static constexpr const char* kSources[] = {"-url", "BASE_URL", "WS_URL", "built-in default"};
  const char* source = kSources[static_cast<int>(server.source)];
  step.summary = fmt::format("server {} (from {})", maskURLPassword(server.url), source);
  step.details = {
      {"server_url", maskURLPassword(server.url)},
      {"server_source", source},
      {"user_id", orNotGiven(opts.UserID)},
      {"account_id", orNotGiven(opts.AccountID)},
      {"instance_id", orNotGiven(opts.InstanceID)},
      {"instance_type", orNotGiven(opts.InstanceType)},
      {"region", orNotGiven(opts.Region)},
      {"ipv4", orNotGiven(opts.IPv4)},
      {"provider", opts.Provider == CloudProvider::kUnknown
                       ? std::string("unknown (detect)")
                       : std::string(cloudProviderName(opts.Provider))},
  };
  if (server.source == ServerURLSource::kDefault) {
    step.outcome = Outcome::kWarn;
    step.reason = "no -url, BASE_URL or WS_URL: the agent reports to its built-in default address";
    step.hint = "name the server with -url, or set BASE_URL or WS_URL";
  } else if (opts.UserID.empty() || opts.AccountID.empty()) {
    step.outcome = Outcome::kWarn;
    step.reason = "-uid or -aid is missing: the reports carry an empty user_id or account_id";
    step.hint = "give -uid and -aid";
  }
  return step;
}

// ---- Step 2: the proxy for each destination.

Step proxyStep(const std::string& metadataAddress, const std::string& serverURL,
               const Environment& environment) {
  Step step{"proxy"};
  // Asked for the service's own address: the probe and every metadata request go to it.
  std::string metadataChoice = "direct";
  const auto metadataProxy = httpProxyFor("http://" + metadataAddress + "/", environment);
  if (!metadataProxy.ok()) {
    metadataChoice = "error: " + metadataProxy.error().message;
    step.outcome = Outcome::kFail;
    step.reason = "the proxy variable for http does not parse: " + metadataProxy.error().message;
    step.hint = "fix HTTP_PROXY / http_proxy";
  } else if (metadataProxy.value()) {
    metadataChoice = proxyText(*metadataProxy.value());
    step.outcome = Outcome::kWarn;
    step.reason = fmt::format(
        "a proxy would carry the metadata requests ({}): a proxy cannot reach this machine's "
        "link-local metadata service",
        metadataChoice);
    Result<URL> metadata = parseURL("http://" + metadataAddress);
    step.hint = fmt::format("add the metadata address to the exceptions: NO_PROXY={}",
                            metadata.ok() ? metadata.value().hostname() : metadataAddress);
  }
  step.details.push_back({"metadata", metadataChoice});

  std::string serverChoice = "direct";
  Result<URL> server = parseURL(serverURL);
  if (!server.ok()) {
    serverChoice = "(the URL does not parse)";
  } else {
    const auto proxy = webSocketProxyFor(server.value(), environment);
    if (!proxy.ok()) {
      serverChoice = "error: " + proxy.error().message;
      step.outcome = Outcome::kFail;
      if (step.reason.empty()) step.reason = "no proxy choice: " + proxy.error().message;
    } else if (proxy.value()) {
      serverChoice = proxyText(*proxy.value());
    }
  }
  step.details.push_back({"server", serverChoice});
  step.summary = fmt::format("metadata {}, server {}", metadataChoice, serverChoice);
  return step;
}

// ---- Steps 3 and 4: detection and collection, from what the collection told its observer.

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

CollectionObserver observerInto(CollectionSeen& seen) {
  CollectionObserver observer;
  observer.probe = [&seen](CloudProvider provider, const HttpExchangeRecord& record) {
    seen.probes.push_back({provider, record});
  };
  observer.request = [&seen](const HttpExchangeRecord& record) {
    seen.pending.push_back({record, std::nullopt});
  };
  observer.token = [&seen](const Status& outcome) {
    if (!seen.pending.empty()) seen.pending.back().token = outcome;
  };
  observer.provider = [&seen](CloudProvider provider, ProviderChoice choice) {
    seen.provider = {provider, choice};
  };
  observer.field = [&seen](std::string_view field, ValueSource source, const std::string& error) {
    seen.fields.push_back({std::string(field), source, error, std::move(seen.pending)});
    seen.pending.clear();
  };
  return observer;
}

Step providerStep(const CollectionSeen& seen, const Options& opts, bool metadataProxied) {
  Step step{"provider"};
  step.took = seen.detectionTook;
  for (const ProbeSeen& probe : seen.probes) {
    step.details.push_back({"probe_" + std::string(cloudProviderName(probe.provider)),
                            requestLine(probe.record) + " -> " + answerText(probe.record)});
  }
  if (!seen.provider) {
    step.outcome = Outcome::kSkip;
    step.summary = "not reached";
    return step;
  }
  const auto& [provider, choice] = *seen.provider;
  switch (choice) {
    case ProviderChoice::kCommandLine:
      step.outcome = Outcome::kSkip;
      step.summary = "-id, -type and -region given: the agent asks no metadata service";
      break;
    case ProviderChoice::kNamed:
      step.outcome = Outcome::kSkip;
      step.summary = fmt::format("{} (named by -provider: the agent does not probe)",
                                 cloudProviderName(provider));
      break;
    case ProviderChoice::kDetected:
      step.summary = fmt::format("{} (detected)", cloudProviderName(provider));
      break;
    case ProviderChoice::kNotDetected:
      step.outcome = opts.InstanceID.empty() ? Outcome::kFail : Outcome::kWarn;
      step.summary = "unknown: no probe was answered with 200";
      step.reason = opts.InstanceID.empty()
                        ? "无法检测云服务商，请通过-provider参数指定"
                        : "无法检测云服务商，使用命令行参数 (the report carries the options only)";
      step.hint = metadataProxied
                      ? "the probes went through a proxy, which cannot reach the link-local "
                        "service: exclude the metadata address with NO_PROXY"
                      : "no metadata service answered: name the provider with -provider, or give "
                        "-id, -type and -region";
      break;
  }
  return step;
}

const char* fieldOption(std::string_view field) {
  if (field == "instance_id") return "-id";
  if (field == "instance_type") return "-type";
  if (field == "region") return "-region";
  return "-ip";
}

const std::string& optionValue(std::string_view field, const Options& opts) {
  if (field == "instance_id") return opts.InstanceID;
  if (field == "instance_type") return opts.InstanceType;
  if (field == "region") return opts.Region;
  return opts.IPv4;
}

Step metadataStep(const CollectionSeen& seen, const Result<Report>& report, const Options& opts) {
  Step step{"metadata"};
  step.took = seen.collectionTook;
  step.details.push_back({"user_id", orNotGiven(opts.UserID) + "  from -uid"});
  step.details.push_back({"account_id", orNotGiven(opts.AccountID) + "  from -aid"});
  bool tokenTimedOut = false;
  bool getAnswered = false;
  std::string tokenOutcome;
  int requestNumber = 0;
  for (const FieldSeen& field : seen.fields) {
    std::string value;
    if (field.source == ValueSource::kOption) {
      value = fmt::format("from {}", fieldOption(field.field));
    } else if (field.source == ValueSource::kService) {
      value = "from the service";
    } else {
      value = "service failed: " + field.error;
    }
    if (report.ok()) {
      const InstanceMetadata& r = report.value().metadata;
      const std::string& v = field.field == "instance_id"     ? r.InstanceID
                             : field.field == "instance_type" ? r.InstanceType
                             : field.field == "region"        ? r.Region
                                                              : r.IPv4;
      value = (v.empty() ? std::string("(empty)") : v) + "  " + value;
    } else if (field.source == ValueSource::kOption) {
      value = orNotGiven(optionValue(field.field, opts)) + "  " + value;
    }
    for (const RequestSeen& request : field.requests) {
      const std::string line = requestLine(request.record) + " -> " + answerText(request.record);
      step.details.push_back({fmt::format("request_{}", ++requestNumber), line});
      if (request.token) {
        if (request.token->ok()) {
          tokenOutcome = "granted";
        } else if (request.record.timedOut) {
          tokenOutcome = "timed out";
          tokenTimedOut = true;
        } else if (request.record.status != 0) {
          tokenOutcome = fmt::format("refused ({})", request.record.status);
        } else {
          tokenOutcome = "failed: " + request.token->error().message;
        }
      } else if (request.record.status != 0) {
        getAnswered = true;
      }
    }
    step.details.push_back({field.field, value});
  }
  if (!tokenOutcome.empty()) step.details.push_back({"token", tokenOutcome});

  if (!seen.provider) {
    step.outcome = Outcome::kFail;
  } else if (seen.provider->second == ProviderChoice::kCommandLine ||
             seen.provider->second == ProviderChoice::kNotDetected) {
    step.summary = "the record comes from the command line";
  } else {
    step.summary = fmt::format("{} metadata service at the link-local address",
                               cloudProviderName(seen.provider->first));
  }
  if (!report.ok()) {
    step.outcome = Outcome::kFail;
    step.summary = "no record: the agent's report would fail";
    step.reason = report.error().message;
  } else if (std::any_of(seen.fields.begin(), seen.fields.end(), [](const FieldSeen& f) {
               return f.source == ValueSource::kServiceFailed;
             })) {
    step.outcome = Outcome::kWarn;
    step.reason = "some values could not be read and stay empty in the report";
  }
  if (tokenTimedOut && getAnswered) {
    if (step.outcome == Outcome::kOK) step.outcome = Outcome::kWarn;
    if (step.reason.empty())
      step.reason = "the token request timed out while other requests were answered";
    step.hint =
        "the answer to the token PUT is lost on its way back: typical of a container on AWS behind "
        "the default hop limit of 1; raise it (aws ec2 modify-instance-metadata-options "
        "--http-put-response-hop-limit 2)";
  } else if (!report.ok() && step.hint.empty()) {
    step.hint = tokenTimedOut ? "the token request timed out: is the metadata service reachable?"
                              : "give the values on the command line (-id, -type, -region) or "
                                "check the metadata service";
  }
  return step;
}

// ---- Step 5: the dial.

std::string phaseName(DialPhase phase) {
  switch (phase) {
    case DialPhase::kURL:
      return "URL";
    case DialPhase::kProxy:
      return "proxy choice";
    case DialPhase::kResolve:
      return "name resolution";
    case DialPhase::kConnect:
      return "TCP connection";
    case DialPhase::kTunnel:
      return "proxy tunnel";
    case DialPhase::kTLS:
      return "TLS";
    case DialPhase::kUpgrade:
      return "WebSocket upgrade";
    case DialPhase::kDone:
      return "done";
  }
  return "";
}

std::string dialHint(const DialTrace& trace, const URL& url, const std::string& trustStore) {
  switch (trace.reached) {
    case DialPhase::kResolve:
      return fmt::format("the name {} does not resolve from here", url.hostname());
    case DialPhase::kConnect:
      return trace.proxy ? "the proxy does not accept connections"
                         : "nothing accepts connections at that address: is the server running, "
                           "is a firewall in between?";
    case DialPhase::kTunnel:
      return "the proxy refused the tunnel: check its allowed ports and credentials";
    case DialPhase::kTLS:
      if (!trace.verifyError.empty()) {
        return fmt::format(
            "the server's certificate does not verify against the trust store ({}): point "
            "SSL_CERT_FILE at the CA that issued it ({})",
            trustStore, trace.certificateIssuer);
      }
      return "the TLS handshake failed: does the server speak TLS on this port?";
    case DialPhase::kUpgrade:
      return trace.upgradeStatus == 0
                 ? "the server gave no WebSocket answer: is this a WebSocket server?"
                 : fmt::format("the server answered {} instead of 101: check the path of the URL",
                               trace.upgradeStatus);
    default:
      return "";
  }
}

struct DialOutcome {
  Step step;
  std::unique_ptr<WebSocketConnection> connection;
};

DialOutcome serverStep(const std::string& serverURL, const CheckSettings& settings) {
  DialOutcome outcome{Step{"server"}, nullptr};
  Step& step = outcome.step;
  const Clock::time_point start = Clock::now();
  Result<URL> url = parseURL(serverURL);
  if (!url.ok()) {
    step.outcome = Outcome::kFail;
    step.summary = "the URL does not parse";
    step.reason = "解析WebSocket URL失败: " + url.error().message;
    step.hint = "fix -url, BASE_URL or WS_URL";
    return outcome;
  }
  WebSocketDialOptions options;
  options.handshakeTimeout = capped(kAgentDialTimeout, settings.timeout);
  options.environment = settings.environment;
  options.random = settings.random;
  DialTrace trace;
  auto connection = dialWebSocket(url.value(), options, &trace);
  step.took = elapsedSince(start);
  const bool secure = url.value().scheme == "wss";
  // The anchors the dial was given, chosen by the same rule.
  const std::string store = describeTrustStore(selectTrustStore(settings.environment));

  step.details.push_back({"url", maskURLPassword(serverURL)});
  step.details.push_back({"proxy", trace.proxy ? proxyText(*trace.proxy) : "direct"});
  if (trace.resolved.count() >= 0)
    step.details.push_back({"resolved", millisecondsText(trace.resolved)});
  if (trace.connected.count() >= 0) {
    step.details.push_back(
        {"tcp", fmt::format("{} ({})", trace.peerAddress, millisecondsText(trace.connected))});
  }
  if (trace.proxy && trace.reached > DialPhase::kTunnel) {
    step.details.push_back(
        {"tunnel", trace.proxy->scheme == "http" ? "CONNECT accepted" : "SOCKS5 connected"});
  }
  if (secure) {
    step.details.push_back({"trust_store", store});
    if (!trace.tlsVersion.empty()) step.details.push_back({"tls", trace.tlsVersion});
    if (!trace.certificateSubject.empty()) {
      step.details.push_back({"certificate", trace.certificateSubject});
      step.details.push_back({"issuer", trace.certificateIssuer});
      step.details.push_back({"expires", trace.certificateExpiry});
    }
    if (!trace.verifyError.empty()) step.details.push_back({"verification", trace.verifyError});
  }
  if (trace.upgradeStatus != 0)
    step.details.push_back({"upgrade", std::to_string(trace.upgradeStatus)});
  if (trace.reached == DialPhase::kDone) {
    step.details.push_back({"compression", trace.compressionForced
                                               ? "forced by the server (permessage-deflate)"
                                               : "none"});
  }
  if (!connection.ok()) {
    step.outcome = Outcome::kFail;
    step.summary = fmt::format("failed at the {}", phaseName(trace.reached));
    step.reason = "WebSocket连接失败: " + connection.error().message;
    step.hint = dialHint(trace, url.value(), store);
    return outcome;
  }
  step.summary = fmt::format("upgrade accepted in {} ms", step.took.count());
  outcome.connection = std::move(connection).value();
  return outcome;
}

// ---- Step 6: the report.

Step reportStep(const Result<Report>& collected, std::string& json, WebSocketConnection* connection,
                bool send, bool& sent) {
  Step step{"report"};
  if (!collected.ok()) {
    step.outcome = Outcome::kSkip;
    step.summary = "no report: the collection failed";
    return step;
  }
  json = collected.value().json;
  step.summary = json;
  if (!send) {
    step.details.push_back({"sent", "no (give -send to send it)"});
  } else if (connection == nullptr) {
    step.outcome = Outcome::kFail;
    step.details.push_back({"sent", "no: there is no connection to the server"});
    step.reason = "not sent: the dial failed";
  } else {
    const Clock::time_point start = Clock::now();
    const Status written = connection->writeText(json);
    step.took = elapsedSince(start);
    if (!written.ok()) {
      step.outcome = Outcome::kFail;
      step.reason = "发送失败: " + written.error().message;
    } else {
      sent = true;
      step.details.push_back({"sent", fmt::format("yes, {} bytes", json.size())});
    }
  }
  return step;
}

std::optional<milliseconds> parseSeconds(std::string_view text) {
  double seconds = 0;
  const auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (failure != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (!std::isfinite(seconds) || seconds <= 0 || seconds > 3600) return std::nullopt;
  return milliseconds(std::max<long long>(1, std::llround(seconds * 1000)));
}

}  // namespace

CheckReport runCheck(const Options& opts, const CheckSettings& settings) {
  CheckReport report;
  report.steps.push_back(buildStep(settings.environment));
  const ResolvedServerURL server = resolveWebSocketURL(opts, settings.environment);
  report.steps.push_back(optionsStep(opts, server));
  report.steps.push_back(proxyStep(settings.metadataAddress, server.url, settings.environment));
  const bool metadataProxied = report.steps.back().outcome != Outcome::kOK &&
                               report.steps.back().details.front().value != "direct";

  CollectionSeen seen;
  MetadataEndpoint endpoint;
  endpoint.baseAddress = settings.metadataAddress;
  endpoint.clientTimeout = capped(kAgentRequestTimeout, settings.timeout);
  endpoint.probeTimeout = capped(kAgentProbeTimeout, settings.timeout);
  endpoint.environment = settings.environment;
  endpoint.observer = observerInto(seen);
  Clock::time_point start = Clock::now();
  // The detection ends when the provider is chosen: the rest of the time is the collection's.
  Clock::time_point chosen = start;
  auto tellProvider = endpoint.observer.provider;
  endpoint.observer.provider = [&](CloudProvider provider, ProviderChoice choice) {
    chosen = Clock::now();
    tellProvider(provider, choice);
  };
  const Result<Report> collected = collectMetadata(reportRequestOf(opts), settings.clock, endpoint);
  seen.detectionTook = std::chrono::duration_cast<milliseconds>(chosen - start);
  seen.collectionTook = elapsedSince(seen.provider ? chosen : start);
  report.steps.push_back(providerStep(seen, opts, metadataProxied));
  report.steps.push_back(metadataStep(seen, collected, opts));

  DialOutcome dial = serverStep(server.url, settings);
  report.steps.push_back(std::move(dial.step));
  report.steps.push_back(
      reportStep(collected, report.reportJSON, dial.connection.get(), settings.send, report.sent));
  if (dial.connection) dial.connection->close();

  report.wouldReport = collected.ok() && dial.connection != nullptr && !report.reportJSON.empty();
  return report;
}

std::string checkUsage(std::string_view program) {
  return fmt::format(
      "nimbrel-check - what the nimbrel agent would do on this machine, step by step\n\n"
      "Usage:\n  {} [agent options] [-json] [-send] [-timeout seconds]\n\n"
      "It reads the agent's options and environment (paste $NIMBREL_OPTS as it is), runs each\n"
      "step once with the agent's own code and prints its outcome. Nothing is sent to the\n"
      "server without -send.\n\n"
      "Options:\n{}\n"
      "Exit status: 0 when the agent would report from this machine, 1 when it would not,\n"
      "2 on an option error.\n",
      program, optionListing(kCheckOptions));
}

int checkMain(const std::vector<std::string>& args, CheckSettings settings, std::FILE* out,
              std::FILE* err, bool terminal) {
  const ParsedCommandLine parsed = parseOptionsWith(args, kCheckOptions, checkUsage, err);
  if (parsed.exitStatus) return *parsed.exitStatus;
  const auto extra = [&](const char* name) -> std::optional<std::string> {
    const auto found = parsed.extras.find(name);
    if (found == parsed.extras.end()) return std::nullopt;
    return found->second;
  };
  if (const auto timeout = extra("timeout")) {
    settings.timeout = parseSeconds(*timeout);
    if (!settings.timeout) {
      std::fputs(fmt::format("invalid value {} for flag -timeout: a number of seconds above 0\n",
                             quote(*timeout))
                     .c_str(),
                 err);
      const std::string usage = checkUsage(args.empty() ? "" : args[0]);
      std::fwrite(usage.data(), 1, usage.size(), err);
      return 2;
    }
  }
  settings.send = extra("send").has_value();
  const CheckReport report = runCheck(parsed.options, settings);
  const bool colour = terminal && settings.environment("NO_COLOR").empty();
  const std::string text = extra("json") ? renderJSON(report) : renderText(report, colour);
  std::fwrite(text.data(), 1, text.size(), out);
  std::fflush(out);
  return report.wouldReport ? 0 : 1;
}

}  // namespace nimbrel::check
