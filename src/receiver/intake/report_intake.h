#pragma once

#include <string>
#include <string_view>

#include "receiver/config/current.h"
#include "receiver/config/receiver_state.h"
#include "receiver/intake/report_check.h"
#include "receiver/intake/report_lines.h"

namespace nimbrel::receiver {

// What every connection shares: the receiver's state, and where the reports it takes go.
struct ReceiverContext : ReceiverState {
  ReportLines* lines = nullptr;  // none with -quiet
  bool storeBacked = false;      // the delay is then measured at the commit, not here
  // The accounts taken now, which a reload of -accounts-file replaces; options.accounts when none.
  const Current<const std::vector<std::string>>* accounts = nullptr;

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
