/*
 * Runs one observed connection attempt and turns it into a list of steps and an exit status.
 * checkMain parses the command line, fills the flags and hands over to runCheck, which first
 * records the steps that need no network and then derives the rest from a single attempt. The
 * proxy step's finding is carried forward to the provider step. The finished report is rendered as
 * text or JSON, and its wouldReport alone decides between exit status 0 and 1.
 */
#include "run_check.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>

#include "base/text.h"
#include "build_facts.h"
#include "check_steps.h"
#include "metadata/report_request.h"

namespace nimbrel::check {
namespace {

constexpr ExtraOption kCheckOptions[] = {
    {"json", true, "print one JSON document with every step instead of text"},
    {"send", true, "also send one real report to the server and wait for its answer"},
    {"timeout", false,
     "the longest wait of any one network step, in seconds (never longer than the agent's own)"},
    {"version", true, "print the version and exit"},
};

// The whole text must be a number: "1.5" gives 1500 ms, while "2s" stops before the "s" and gives
// nothing.
std::optional<milliseconds> parseSeconds(std::string_view text) {
  double seconds = 0;
  const auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (failure != std::errc() || end != text.data() + text.size()) return std::nullopt;
  // from_chars also reads "inf" and "nan", and a NaN would pass both comparisons, hence the test
  // for a finite value.
  if (!std::isfinite(seconds) || seconds <= 0 || seconds > 3600) return std::nullopt;
  // A tiny positive value such as 0.0002 rounds to 0 ms; it is raised to 1 ms so that it stays a
  // positive wait.
  return milliseconds(std::max<long long>(1, std::llround(seconds * 1000)));
}

}  // namespace

CheckReport runCheck(const Options& opts, const AgentSettings& agent, const CheckFlags& flags) {
  CheckReport report;
  report.steps.push_back(buildStep(agent.environment));
  const ResolvedServerURL server = resolveWebSocketURL(opts, agent.environment);
  report.steps.push_back(optionsStep(opts, server));
  ProxyStep proxies = proxyStep(agent.metadata.baseAddress, server.url, agent.environment);
  report.steps.push_back(std::move(proxies.step));

  // Every step below reads this one attempt, so they all describe the same connection; a second
  // call could see a different result.
  const ObservedAttempt attempt = observeAttempt(server.url, reportRequestOf(opts), agent, flags);
  report.steps.push_back(providerStep(attempt.collection, opts, proxies.metadataProxied));
  report.steps.push_back(metadataStep(attempt.collection, *attempt.report, opts));
  // This step exists only when clientCertificateStep returns one, so the number and positions of
  // the later steps are not fixed.
  if (auto certificate = clientCertificateStep(server.url, agent)) {
    report.steps.push_back(std::move(*certificate));
  }
  report.steps.push_back(serverStep(server.url, attempt, agent.environment));
  report.steps.push_back(reportStep(attempt, flags.send));
  if (attempt.report->ok()) report.reportJSON = attempt.report->value().json;
  report.sent = reportSent(attempt, flags.send);
  // With -send, the report must also have gone out and the server kept it: a write that failed,
  // or a server that closed the connection after it, is the agent's failure.
  report.wouldReport = attempt.report->ok() && attempt.dialled() &&
                       (!flags.send || (report.sent && !reportRefused(attempt)));
  return report;
}

std::string checkUsage(std::string_view program) {
  return fmt::format(
      "nimbrel-check - what the nimbrel agent would do on this machine, step by step\n\n"
      "Usage:\n  {} [agent options] [-json] [-send] [-timeout seconds]\n  {} -version\n\n"
      "It reads the agent's options and environment (paste $NIMBREL_OPTS as it is), runs each\n"
      "step once with the agent's own code and prints its outcome. Nothing is sent to the\n"
      "server without -send.\n\n"
      "Options:\n{}\n"
      "Exit status: 0 when the agent would report from this machine, 1 when it would not,\n"
      "2 on an option error.\n",
      program, program, optionListing(kCheckOptions));
}

int checkMain(const std::vector<std::string>& args, const AgentSettings& agent, std::FILE* out,
              std::FILE* err, bool terminal) {
  const ParsedCommandLine parsed = parseOptionsWith(args, kCheckOptions, checkUsage, err);
  if (parsed.exitStatus) return *parsed.exitStatus;
  // A flag that was not given yields nothing. For -version, -send and -json presence alone
  // decides; only -timeout uses the text.
  const auto extra = [&](const char* name) -> std::optional<std::string> {
    const auto found = parsed.extras.find(name);
    if (found == parsed.extras.end()) return std::nullopt;
    return found->second;
  };
  if (extra("version")) {
    std::fputs("nimbrel-check " NIMBREL_VERSION "\n", out);
    return 0;
  }
  CheckFlags flags;
  if (const auto timeout = extra("timeout")) {
    flags.timeout = parseSeconds(*timeout);
    // An empty flags.timeout means that no limit was given, so a value that does not parse must
    // end the program here instead of passing for an absent flag.
    if (!flags.timeout) {
      std::fputs(fmt::format("invalid value {} for flag -timeout: a number of seconds above 0\n",
                             quote(*timeout))
                     .c_str(),
                 err);
      const std::string usage = checkUsage(args.empty() ? "" : args[0]);
      std::fwrite(usage.data(), 1, usage.size(), err);
      return 2;
    }
  }
  flags.send = extra("send").has_value();
  const CheckReport report = runCheck(parsed.options, agent, flags);
  // NO_COLOR counts only when it is not empty, and colour applies to the text form alone.
  const bool colour = terminal && agent.environment("NO_COLOR").empty();
  const std::string text = extra("json") ? renderJSON(report) : renderText(report, colour);
  std::fwrite(text.data(), 1, text.size(), out);
  std::fflush(out);
  return report.wouldReport ? 0 : 1;
}

}  // namespace nimbrel::check
