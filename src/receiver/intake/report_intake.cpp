/*
 * Carries a message from a connection through checking, the fleet, the metrics and the printed
 * lines. A refusal at either the check or the fleet is counted once and ends the path, so only
 * recorded reports are counted as received and printed.
 */
#include "receiver/intake/report_intake.h"

#include <fmt/format.h>

#include "base/log_text.h"
#include "base/timestamp.h"

namespace nimbrel::receiver {

std::shared_ptr<const std::vector<std::string>> ReceiverContext::allowedAccounts() const {
  if (accounts != nullptr) return accounts->get();
  // Points at options.accounts without owning it, so the result must not outlive the context's
  // options.
  return {std::shared_ptr<void>(), &options.accounts};
}

CheckedReport takeReport(const ReceiverContext& context, std::string_view message,
                         const std::string& peer, std::string_view certifiedAccount) {
  // Read before the check, so that the delay observed below includes parsing and recording.
  const SteadyTime receivedAt = context.steadyClock();
  // The temporary shared_ptr lives until the call returns, so a reload cannot free the list while
  // it is searched.
  CheckedReport checked = checkReport(message, *context.allowedAccounts(), certifiedAccount);
  if (!checked.report) {
    context.metrics.reportRejected(checked.rejection);
    return checked;
  }
  const Moment now = context.now();
  if (const auto refused = context.fleet.record(*checked.report, peer, now, receivedAt)) {
    const ReceiverOptions& options = context.options;
    checked.rejection = *refused;
    // Any reason other than kFleetFull is worded as the account limit. The text needs the account
    // ID, so it is built before the report is reset.
    checked.detail = *refused == Rejection::kFleetFull
                         ? fmt::format("-max-instances {}", options.maxInstances)
                         : fmt::format("{}: -max-instances-per-account {}",
                                       checked.report->AccountID, options.maxInstancesPerAccount);
    checked.report.reset();
    context.metrics.reportRejected(checked.rejection);
    return checked;
  }
  context.metrics.reportReceived();
  if (!context.storeBacked) {
    context.metrics.observeStoreDelay(context.steadyClock() - receivedAt);
  }
  if (context.lines != nullptr) {
    // A message is one line whatever it holds: a line feed in it cannot forge a report.
    context.lines->push(
        fmt::format("{} {} {}\n", formatRFC3339Local(now.wall), peer, escapeForLog(message)));
  }
  return checked;
}

std::string refusalLine(const std::string& peer, const CheckedReport& refused) {
  std::string line = fmt::format("{}: report refused: {}", peer, rejectionName(refused.rejection));
  if (!refused.detail.empty()) line += " (" + escapeForLog(refused.detail) + ")";
  return line;
}

}  // namespace nimbrel::receiver
