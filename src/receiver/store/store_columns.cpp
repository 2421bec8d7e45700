/*
 * Converts between fleet records and the plain values the SQL stores bind, builds the over-long
 * check, and runs a transaction around a caller's body. The row mapping and the check both walk
 * kFieldColumns, so their column names and limits come from one table.
 */
#include "receiver/store/store_columns.h"

#include <fmt/format.h>

#include "receiver/fleet/log_line.h"

namespace nimbrel::receiver {

long long milliseconds(SystemTime time) {
  // The cast cuts off anything finer than a millisecond, so a time read back through timeOf may
  // differ slightly from the one stored.
  return std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
}

SystemTime timeOf(long long ms) {
  return SystemTime(
      std::chrono::duration_cast<SystemTime::duration>(std::chrono::milliseconds(ms)));
}

InstanceRow rowOf(const InstanceRecord& record) {
  InstanceRow row;
  std::size_t column = 0;
  for (const FieldColumn& field : kFieldColumns) {
    row.texts[column++] = record.report.*(field.field->member);
  }
  // The loop leaves `column` at 8, the last of the nine text slots. The texts are views into
  // `record`, which must outlive the row.
  row.texts[column] = record.peer;
  // instanceOfRow reads these by position, so both must change together.
  row.numbers = {milliseconds(record.firstSeen), milliseconds(record.lastSeen),
                 static_cast<long long>(record.reports), record.markedStale ? 1LL : 0LL};
  return row;
}

std::string overLongValues(std::string_view byteLength) {
  std::string condition;
  for (const FieldColumn& field : kFieldColumns) {
    // With "octet_length({})" the first term becomes "octet_length(account_id) > " and that
    // field's maxSize; fmt::runtime is needed because the pattern is an argument.
    condition +=
        fmt::format("{}{} > {}", condition.empty() ? "" : " OR ",
                    fmt::format(fmt::runtime(byteLength), field.column), field.field->maxSize);
  }
  return condition;
}

Status inTransaction(const std::function<Status(const char* sql)>& run, const char* begin,
                     const std::function<Status()>& body,
                     const std::function<bool()>& canRollBack) {
  // When `begin` fails no body runs and nothing is rolled back.
  if (Status begun = run(begin); !begun.ok()) return begun;
  Status done = body();
  if (done.ok()) done = run("COMMIT");
  // The rollback's own status is dropped so that the caller gets the error that caused it.
  if (!done.ok() && (!canRollBack || canRollBack())) (void)run("ROLLBACK");
  return done;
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
