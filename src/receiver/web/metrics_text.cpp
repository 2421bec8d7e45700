/*
 * Turns a metrics object and the fleet into one metrics text, changing neither. The per-instance
 * lines come first, read in pages that continue from the last key of the page before; then come
 * the totals by state, the counters and the delay histogram. Each figure is fetched by its own
 * call, so numbers that belong together can differ slightly while reports keep arriving. A stop
 * request is looked at only before each page, so once the walk is over the rest is written in
 * full.
 */
#include "receiver/web/metrics_text.h"

#include <fmt/format.h>

#include "base/log_text.h"

namespace nimbrel::receiver {

// Backslash, double quote and line feed are single bytes that never occur inside a multi-byte
// UTF-8 character, so going byte by byte cannot split one. An ESC byte arrives here as \x1b and
// leaves as \\x1b.
std::string escapeLabelValue(std::string_view value) {
  // Control characters are made visible as the log shows them (ESC as \x1b), so that `curl
  // /metrics` in a terminal cannot be driven by a report; the backslashes that brings are escaped
  // like any other below.
  const std::string shown = escapeForLog(value, LineFeeds::kKeep);
  std::string escaped;
  // A lower bound only: each escaped character adds one byte, and the string grows as needed.
  escaped.reserve(shown.size());
  for (const char c : shown) {
    switch (c) {
      case '\\':
        escaped += "\\\\";
        break;
      case '"':
        escaped += "\\\"";
        break;
      case '\n':
        escaped += "\\n";
        break;
      default:
        escaped += c;
    }
  }
  return escaped;
}

std::string renderMetrics(const Metrics& metrics, const Fleet& fleet, Moment now,
                          const std::stop_token& stop) {
  // The fleet is read a page at a time, so that reports are taken between pages.
  constexpr std::size_t kPage = 1000;
  std::string out;
  // Writes the two header lines of a metric. The samples that follow must repeat exactly the same
  // name, because nothing here ties them together; a histogram's samples add _bucket, _sum or
  // _count to it.
  auto add = [&out](std::string_view name, std::string_view type, std::string_view help) {
    out += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
  };
  add("nimbrel_instance_last_report_timestamp_seconds", "gauge",
      "Unix time of the latest report of each instance kept.");
  std::optional<InstanceKey> after;
  for (;;) {
    // What is returned here may lack instances and has none of the later metrics, so a caller that
    // asked for the stop must not serve it as complete.
    if (stop.stop_requested()) return out;
    const std::vector<Fleet::Listed> page = fleet.page(now, {}, std::nullopt, after, kPage);
    for (const Fleet::Listed& listed : page) {
      const InstanceMetadata& report = listed.record.report;
      // This is Unix time only as long as the clock behind lastSeen counts from the Unix epoch.
      // Three fixed decimals keep milliseconds: 1700000000.25 is written as 1700000000.250.
      const double seconds =
          std::chrono::duration<double>(listed.record.lastSeen.time_since_epoch()).count();
      out += fmt::format(
          "nimbrel_instance_last_report_timestamp_seconds{{account_id=\"{}\",instance_id=\"{}\","
          "instance_type=\"{}\",region=\"{}\"}} {:.3f}\n",
          escapeLabelValue(report.AccountID), escapeLabelValue(report.InstanceID),
          escapeLabelValue(report.InstanceType), escapeLabelValue(report.Region), seconds);
    }
    // With 2500 instances the pages hold 1000, 1000 and 500, and the short third one ends the
    // walk.
    if (page.size() < kPage) break;
    after = page.back().key;
  }
  // Counted after the walk but with the same `now`, so the age limits match; the three states may
  // still not add up to the instance lines above if the fleet changed in between.
  const StateCounts counts = fleet.counts(now);
  add("nimbrel_instances", "gauge", "Instances by state.");
  out += fmt::format("nimbrel_instances{{state=\"reporting\"}} {}\n", counts.reporting);
  out += fmt::format("nimbrel_instances{{state=\"stale\"}} {}\n", counts.stale);
  out += fmt::format("nimbrel_instances{{state=\"gone\"}} {}\n", counts.gone);
  add("nimbrel_reports_received_total", "counter", "Reports accepted.");
  out += fmt::format("nimbrel_reports_received_total {}\n", metrics.reportsReceived());
  add("nimbrel_reports_rejected_total", "counter", "Messages refused as reports, by reason.");
  // Relies on the reasons being numbered from 0 without gaps. A reason with no refusals is printed
  // as 0, so its series exists before the first one.
  for (std::size_t i = 0; i < kRejectionCount; ++i) {
    const auto why = static_cast<Rejection>(i);
    out += fmt::format("nimbrel_reports_rejected_total{{reason=\"{}\"}} {}\n", rejectionName(why),
                       metrics.rejected(why));
  }
  add("nimbrel_events_held_back_total", "counter",
      "Changes not recorded as events because their instance changed too often.");
  out += fmt::format("nimbrel_events_held_back_total {}\n", fleet.heldBackEvents());
  add("nimbrel_connections_open", "gauge", "Connections open, WebSocket and HTTP.");
  out += fmt::format("nimbrel_connections_open {}\n", metrics.connectionsOpen());
  add("nimbrel_store_commits_total", "counter", "Transactions committed to the store.");
  out += fmt::format("nimbrel_store_commits_total {}\n", metrics.storeCommits());
  add("nimbrel_store_errors_total", "counter", "Store writes that failed (retried).");
  out += fmt::format("nimbrel_store_errors_total {}\n", metrics.storeErrors());
  // A negative value means there is no state to report, and the metric is then absent instead of
  // reading 0, which would say that a commit failed.
  if (const int up = metrics.storeUp(); up >= 0) {
    add("nimbrel_store_up", "gauge",
        "Whether the last commit to the store succeeded (0: its changes are held in memory).");
    out += fmt::format("nimbrel_store_up {}\n", up);
  }
  add("nimbrel_report_lines_dropped_total", "counter",
      "Report lines not printed: the output did not keep up.");
  out += fmt::format("nimbrel_report_lines_dropped_total {}\n", metrics.reportLinesDropped());
  add("nimbrel_web_logins_failed_total", "counter",
      "Requests for the page, API or metrics refused for a user or password not in -web-users.");
  out += fmt::format("nimbrel_web_logins_failed_total {}\n", metrics.loginsFailed());
  add("nimbrel_report_store_delay_seconds", "histogram",
      "Time from a report's receipt to its commit (or to its keeping in memory without a store).");
  // Fetched once, so that the +Inf bucket and the count line below print the same number, as the
  // format requires.
  const Metrics::Delays delays = metrics.delays();
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i < Metrics::kDelayBuckets.size(); ++i) {
    // Running total: per-bucket counts of 2, 3 and 0 are printed as 2, 5 and 5.
    cumulative += delays.buckets[i];
    out += fmt::format("nimbrel_report_store_delay_seconds_bucket{{le=\"{}\"}} {}\n",
                       Metrics::kDelayBuckets[i], cumulative);
  }
  out += fmt::format("nimbrel_report_store_delay_seconds_bucket{{le=\"+Inf\"}} {}\n", delays.count);
  out += fmt::format("nimbrel_report_store_delay_seconds_sum {}\n", delays.sum);
  out += fmt::format("nimbrel_report_store_delay_seconds_count {}\n", delays.count);
  return out;
}

}  // namespace nimbrel::receiver
