#include "run_check.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>

#include "base/text.h"
#include "build_facts.h"
#include "check_steps.h"
#include "metadata/collect_metadata.h"

namespace nimbrel::check {
namespace {

constexpr ExtraOption kCheckOptions[] = {
    {"json", true, "print one JSON document with every step instead of text"},
    {"send", true, "also send one real report to the server"},
    {"timeout", false,
     "the longest wait of any one network step, in seconds (never longer than the agent's own)"},
};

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
  ProxyStep proxies = proxyStep(settings.metadataAddress, server.url, settings.environment);
  report.steps.push_back(std::move(proxies.step));

  CollectionSeen seen;
  // The agent's own limits, lowered to -timeout.
  MetadataEndpoint endpoint;
  endpoint.baseAddress = settings.metadataAddress;
  endpoint.clientTimeout = capped(endpoint.clientTimeout, settings.timeout);
  endpoint.probeTimeout = capped(endpoint.probeTimeout, settings.timeout);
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
  const Result<Report> collected =
      collectMetadata(reportRequestOf(opts), settings.clock, endpoint, settings.newMetadataService,
                      settings.detectProvider);
  seen.detectionTook = std::chrono::duration_cast<milliseconds>(chosen - start);
  seen.collectionTook = elapsedSince(seen.provider ? chosen : start);
  report.steps.push_back(providerStep(seen, opts, proxies.metadataProxied));
  report.steps.push_back(metadataStep(seen, collected, opts));

  if (auto certificate = clientCertificateStep(server.url, settings)) {
    report.steps.push_back(std::move(*certificate));
  }
  DialOutcome dial = serverStep(server.url, settings);
  report.steps.push_back(std::move(dial.step));
  ReportOutcome sent = reportStep(collected, dial.connection.get(), settings.send);
  report.steps.push_back(std::move(sent.step));
  report.reportJSON = std::move(sent.json);
  report.sent = sent.sent;
  if (dial.connection) dial.connection->close();

  // With -send, the report must also have gone out: a write that failed is the agent's failure.
  report.wouldReport = collected.ok() && dial.connection != nullptr && !report.reportJSON.empty() &&
                       (!settings.send || report.sent);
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
