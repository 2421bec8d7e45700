// The options and the environment as the agent reads them, and the proxy for each destination.

#include <fmt/format.h>

#include "base/url.h"
#include "check_steps.h"
#include "net/http/curl_proxy.h"
#include "net/http/http_client.h"

namespace nimbrel::check {
namespace {

// kDefault leaves the switch for the final return, which also answers a value outside the
// enumeration.
std::string_view sourceName(ServerURLSource source) {
  switch (source) {
    case ServerURLSource::kOption:
      return "-url";
    case ServerURLSource::kBaseURL:
      return "BASE_URL";
    case ServerURLSource::kWSURL:
      return "WS_URL";
    case ServerURLSource::kDefault:
      break;
  }
  return "built-in default";
}

// What the metadata requests go through: the step's detail, and whether a proxy carries them.
struct MetadataRoute {
  std::string shown = "direct";
  bool proxied = false;
};

// Writes its finding into the step it is given: a proxy variable that does not parse fails the
// step, a proxy turns it into a warning, and a direct route leaves outcome and reason as they
// were.
MetadataRoute metadataRoute(Step& step, const std::string& metadataAddress,
                            const Environment& environment) {
  MetadataRoute route;
  // Asked for the service's own address: the probe and every metadata request go to it.
  const auto proxy = httpProxyFor("http://" + metadataAddress + "/", environment);
  if (!proxy.ok()) {
    route.shown = "error: " + proxy.error().message;
    step.outcome = Outcome::kFail;
    step.reason = "the proxy variable for http does not parse: " + proxy.error().message;
    step.hint = "fix HTTP_PROXY / http_proxy";
  } else if (proxy.value()) {
    // This text also goes into the reason below and into the printed details, so it has to come
    // from proxyText, which masks the password.
    route.shown = proxyText(*proxy.value());
    route.proxied = true;
    step.outcome = Outcome::kWarn;
    step.reason = fmt::format(
        "a proxy would carry the metadata requests ({}): a proxy cannot reach this machine's "
        "link-local metadata service",
        route.shown);
    // If the address does not parse as a URL, the hint falls back to the address as given, so it
    // still names something to except.
    Result<URL> metadata = parseURL("http://" + metadataAddress);
    step.hint = fmt::format("add the metadata address to the exceptions: NO_PROXY={}",
                            metadata.ok() ? metadata.value().hostname() : metadataAddress);
  }
  return route;
}

// A server URL that does not parse changes only the returned text; the step's outcome is left
// alone.
std::string serverRoute(Step& step, const std::string& serverURL, const Environment& environment) {
  Result<URL> server = parseURL(serverURL);
  if (!server.ok()) return "(the URL does not parse)";
  const auto proxy = webSocketProxyFor(server.value(), environment);
  if (!proxy.ok()) {
    step.outcome = Outcome::kFail;
    // metadataRoute has already written to this step, so a reason it left is kept. The outcome
    // becomes a failure either way, and the server's own error still shows in the returned text.
    if (step.reason.empty()) step.reason = "no proxy choice: " + proxy.error().message;
    return "error: " + proxy.error().message;
  }
  return proxy.value() ? proxyText(*proxy.value()) : "direct";
}

}  // namespace

std::string orNotGiven(const std::string& value) {
  return value.empty() ? "(not given)" : value;
}

std::string proxyText(const ProxyURL& proxy) {
  std::string text = curlProxyAddress(proxy, proxy.scheme);
  if (!proxy.user.empty() || proxy.hasPassword) {
    const std::size_t authority = text.find("://") + 3;
    text.insert(authority, proxy.user + (proxy.hasPassword ? ":xxxxx" : "") + "@");
  }
  return text;
}

Step optionsStep(const Options& opts, const ResolvedServerURL& server) {
  Step step{"options"};
  const std::string source(sourceName(server.source));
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
  // Only one warning is given: with neither a server nor a user ID named, the step speaks of the
  // default address alone, though the details show both.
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

ProxyStep proxyStep(const std::string& metadataAddress, const std::string& serverURL,
                    const Environment& environment) {
  ProxyStep result{Step{"proxy"}, false};
  Step& step = result.step;
  // This call must come before serverRoute, which keeps a reason already in the step. The flag is
  // returned beside the step because the provider step needs it later.
  const MetadataRoute metadata = metadataRoute(step, metadataAddress, environment);
  result.metadataProxied = metadata.proxied;
  step.details.push_back({"metadata", metadata.shown});
  const std::string server = serverRoute(step, serverURL, environment);
  step.details.push_back({"server", server});
  step.summary = fmt::format("metadata {}, server {}", metadata.shown, server);
  return result;
}

}  // namespace nimbrel::check
