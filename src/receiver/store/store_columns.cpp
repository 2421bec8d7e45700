#include "receiver/store/store_columns.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/logger.h"
#include "report/report_fields.h"

namespace nimbrel::receiver {

long long milliseconds(SystemTime time) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
}

SystemTime timeOf(long long ms) {
  return SystemTime(
      std::chrono::duration_cast<SystemTime::duration>(std::chrono::milliseconds(ms)));
}

std::string overLongValues(std::string_view byteLength) {
  std::string condition;
  for (const auto& [field, column] : kFieldColumns) {
    const auto bound =
        std::find_if(kReportFields.begin(), kReportFields.end(),
                     [name = field](const ReportField& known) { return known.name == name; });
    condition += fmt::format("{}{} > {}", condition.empty() ? "" : " OR ",
                             fmt::format(fmt::runtime(byteLength), column), bound->maxSize);
  }
  return condition;
}

void logTrimmed(long long overLong, long long beyondAccount, long long beyondFleet,
                long long events) {
  if (overLong + beyondAccount + beyondFleet + events == 0) return;
  logLine(
      "store: {} instances with over-long values, {} beyond -max-instances-per-account, {}"
      " beyond -max-instances (the least recently seen) and {} events beyond the history's"
      " limits deleted",
      overLong, beyondAccount, beyondFleet, events);
}

}  // namespace nimbrel::receiver
