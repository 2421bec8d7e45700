#pragma once

#include <string>
#include <string_view>

#include "base/clock.h"
#include "receiver/config/current.h"
#include "receiver/config/receiver_options.h"
#include "receiver/fleet/fleet.h"
#include "receiver/fleet/state_samples.h"
#include "receiver/intake/report_check.h"
#include "receiver/intake/report_lines.h"
#include "receiver/web/metrics.h"

namespace nimbrel::receiver {

// What every connection shares: the settings, the fleet, the counters, the clock.
struct ReceiverContext {
  const ReceiverOptions& options;
  Fleet& fleet;
  Metrics& metrics;
  WallClock clock;
  SteadyClock steadyClock;
  ReportLines* lines = nullptr;  // none with -quiet
  bool storeBacked = false;      // the delay is then measured at the commit, not here
  // The accounts taken now, which a reload of -accounts-file replaces; options.accounts when none.
  const Current<const std::vector<std::string>>* accounts = nullptr;
  const StateSamples* samples = nullptr;  // the counts sampled for the chart; none in some tests

  Moment now() const { return {clock(), steadyClock()}; }
  std::shared_ptr<const std::vector<std::string>> allowedAccounts() const;
};

// Takes one text message from `peer`, whose certificate names `certifiedAccount` (empty without
// one): a report the fleet takes goes into it, is counted and, unless
// -quiet, printed as one line (time, peer, the message escaped so that it stays one line); what
// is not a report is counted by reason and returned for the connection to log and close.
CheckedReport takeReport(const ReceiverContext& context, std::string_view message,
                         const std::string& peer, std::string_view certifiedAccount = {});

// The log line for a refused message: the peer, the reason and the detail, outside text escaped.
std::string refusalLine(const std::string& peer, const CheckedReport& refused);

}  // namespace nimbrel::receiver
