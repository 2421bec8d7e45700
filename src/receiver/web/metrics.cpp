/*
 * Sorts store delays into a histogram and writes the receiver's counters and the fleet's state as
 * metrics text. Delays are added to per-bucket counts under a mutex, while the other counters are
 * atomics that rendering loads one by one, so the text is not a snapshot of a single instant.
 * Rendering walks the fleet first, a page at a time, and takes the delay mutex only for the
 * histogram at the end. Label values taken from reports are escaped before they reach the text.
 */
#include "receiver/web/metrics.h"

#include <fmt/format.h>

#include "base/log_text.h"

namespace nimbrel::receiver {

// Works in one pass, so a backslash added here is not escaped a second time: a"b becomes a\"b. A
// raw line feed would end the sample line in the middle of a label, so it is written as a
// backslash and an n.
std::string escapeLabelValue(std::string_view value) {
  // Control characters are made visible as the log shows them (ESC as \x1b), so that `curl
  // /metrics` in a terminal cannot be driven by a report; the backslashes that brings are escaped
  // like any other below.
  const std::string shown = escapeForLog(value, LineFeeds::kKeep);
  std::string escaped;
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

void Metrics::observeStoreDelay(std::chrono::steady_clock::duration delay) {
  const double seconds = std::chrono::duration<double>(delay).count();
  std::lock_guard guard(delayLock_);
  for (std::size_t i = 0; i < kDelayBuckets.size(); ++i) {
    if (seconds <= kDelayBuckets[i]) {
      ++delayBuckets_[i];
      break;
    }
  }
  ++delayCount_;
  delaySum_ += seconds;
}

std::string Metrics::render(const Fleet& fleet, Moment now, const std::stop_token& stop) const {
  // The fleet is read a page at a time, so that reports are taken between pages.
  constexpr std::size_t kPage = 1000;
  std::string out;
  // HELP and TYPE belong ahead of the samples of their metric, so call this just before writing
  // them. The help text goes out unescaped and must hold no line feed or backslash.
  auto add = [&out](std::string_view name, std::string_view type, std::string_view help) {
    out += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
  };
  add("nimbrel_instance_last_report_timestamp_seconds", "gauge",
      "Unix time of the latest report of each instance kept.");
  std::optional<InstanceKey> after;
  for (;;) {
    if (stop.stop_requested()) return out;
    const std::vector<Fleet::Listed> page = fleet.page(now, {}, std::nullopt, after, kPage);
    for (const Fleet::Listed& listed : page) {
      const InstanceMetadata& report = listed.record.report;
      const double seconds =
          std::chrono::duration<double>(listed.record.lastSeen.time_since_epoch()).count();
      out += fmt::format(
          "nimbrel_instance_last_report_timestamp_seconds{{account_id=\"{}\",instance_id=\"{}\","
          "instance_type=\"{}\",region=\"{}\"}} {:.3f}\n",
          escapeLabelValue(report.AccountID), escapeLabelValue(report.InstanceID),
          escapeLabelValue(report.InstanceType), escapeLabelValue(report.Region), seconds);
    }
    // A full page may have more behind it, so exactly 1000 instances cost one more read, which
    // ends the loop. Leaving on a short page also keeps back() off an empty one.
    if (page.size() < kPage) break;
    after = page.back().key;
  }
  const StateCounts counts = fleet.counts(now);
  add("nimbrel_instances", "gauge", "Instances by state.");
  out += fmt::format("nimbrel_instances{{state=\"reporting\"}} {}\n", counts.reporting);
  out += fmt::format("nimbrel_instances{{state=\"stale\"}} {}\n", counts.stale);
  out += fmt::format("nimbrel_instances{{state=\"gone\"}} {}\n", counts.gone);
  add("nimbrel_reports_received_total", "counter", "Reports accepted.");
  out += fmt::format("nimbrel_reports_received_total {}\n", reportsReceived());
  add("nimbrel_reports_rejected_total", "counter", "Messages refused as reports, by reason.");
  for (std::size_t i = 0; i < kRejectionCount; ++i) {
    const auto why = static_cast<Rejection>(i);
    out += fmt::format("nimbrel_reports_rejected_total{{reason=\"{}\"}} {}\n", rejectionName(why),
                       rejected(why));
  }
  add("nimbrel_events_held_back_total", "counter",
      "Changes not recorded as events because their instance changed too often.");
  out += fmt::format("nimbrel_events_held_back_total {}\n", fleet.heldBackEvents());
  add("nimbrel_connections_open", "gauge", "Connections open, WebSocket and HTTP.");
  out += fmt::format("nimbrel_connections_open {}\n", connectionsOpen());
  add("nimbrel_store_commits_total", "counter", "Transactions committed to the store.");
  out += fmt::format("nimbrel_store_commits_total {}\n", storeCommits());
  add("nimbrel_store_errors_total", "counter", "Store writes that failed (retried).");
  out += fmt::format("nimbrel_store_errors_total {}\n", storeErrors());
  // Loaded once, so that the value tested is the value printed. At -1 the HELP and TYPE lines are
  // left out along with the sample.
  if (const int up = storeUp_.load(); up >= 0) {
    add("nimbrel_store_up", "gauge",
        "Whether the last commit to the store succeeded (0: its changes are held in memory).");
    out += fmt::format("nimbrel_store_up {}\n", up);
  }
  add("nimbrel_report_lines_dropped_total", "counter",
      "Report lines not printed: the output did not keep up.");
  out += fmt::format("nimbrel_report_lines_dropped_total {}\n", reportLinesDropped());
  add("nimbrel_web_logins_failed_total", "counter",
      "Requests for the page, API or metrics refused for a user or password not in -web-users.");
  out += fmt::format("nimbrel_web_logins_failed_total {}\n", loginsFailed());
  add("nimbrel_report_store_delay_seconds", "histogram",
      "Time from a report's receipt to its commit (or to its keeping in memory without a store).");
  // Held until the return, so that the buckets, the sum and the count agree; observeStoreDelay
  // waits meanwhile.
  std::lock_guard guard(delayLock_);
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i < kDelayBuckets.size(); ++i) {
    // The stored counts are per bucket, but each printed one includes the smaller bounds. Delays
    // of 0.3, 0.7 and 12 s print 1 at 0.5, 2 from 1 up to 10, and 3 at +Inf, which takes the total
    // count.
    cumulative += delayBuckets_[i];
    out += fmt::format("nimbrel_report_store_delay_seconds_bucket{{le=\"{}\"}} {}\n",
                       kDelayBuckets[i], cumulative);
  }
  out += fmt::format("nimbrel_report_store_delay_seconds_bucket{{le=\"+Inf\"}} {}\n", delayCount_);
  out += fmt::format("nimbrel_report_store_delay_seconds_sum {}\n", delaySum_);
  out += fmt::format("nimbrel_report_store_delay_seconds_count {}\n", delayCount_);
  return out;
}

}  // namespace nimbrel::receiver
