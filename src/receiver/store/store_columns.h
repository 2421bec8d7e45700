#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"
#include "base/timestamp.h"
#include "receiver/fleet/fleet.h"
#include "report/report_fields.h"

namespace nimbrel::receiver {

// What the SQL stores share: the columns of the instance table, the mapping of a row to an
// instance and back, and times as whole milliseconds since the epoch.

// The columns that hold a report's fields, the account and instance ID first (the row's key).
struct FieldColumn {
  const ReportField* field;
  std::string_view column;
};
inline constexpr FieldColumn kFieldColumns[] = {
    {&reportField(&InstanceMetadata::AccountID), "account_id"},
    {&reportField(&InstanceMetadata::InstanceID), "instance_id"},
    {&reportField(&InstanceMetadata::InstanceType), "instance_type"},
    {&reportField(&InstanceMetadata::Region), "region"},
    {&reportField(&InstanceMetadata::IPv4), "public_ipv4"},
    {&reportField(&InstanceMetadata::UserID), "user_id"},
    {&reportField(&InstanceMetadata::LaunchTime), "launch_time"},
    {&reportField(&InstanceMetadata::ReportTime), "report_time"},
};
static_assert(std::size(kFieldColumns) == kReportFields.size());

// An instance row: its text columns (the fields, then the peer) and its number columns, in the
// order of kInstanceColumns.
inline constexpr std::size_t kInstanceTexts = std::size(kFieldColumns) + 1;
inline constexpr std::size_t kInstanceNumbers = 4;
inline constexpr const char* kInstanceColumns =
    "account_id, instance_id, instance_type, region, public_ipv4, user_id, launch_time,"
    " report_time, peer, first_seen_ms, last_seen_ms, reports, marked_stale";

struct InstanceRow {
  std::array<std::string_view, kInstanceTexts> texts;  // of the record it was made from
  std::array<long long, kInstanceNumbers> numbers;
};
InstanceRow rowOf(const InstanceRecord& record);

// The instance of a row read column by column: `text(i)` and `number(i)` give column i of
// kInstanceColumns.
template <typename Text, typename Number>
std::pair<InstanceKey, InstanceRecord> instanceOfRow(const Text& text, const Number& number);

long long milliseconds(SystemTime time);
SystemTime timeOf(long long ms);

template <typename Text, typename Number>
std::pair<InstanceKey, InstanceRecord> instanceOfRow(const Text& text, const Number& number) {
  InstanceRecord record;
  int column = 0;
  for (const FieldColumn& field : kFieldColumns)
    record.report.*(field.field->member) = text(column++);
  record.peer = text(column++);
  record.firstSeen = timeOf(number(column++));
  record.lastSeen = timeOf(number(column++));
  record.reports = static_cast<std::uint64_t>(number(column++));
  record.markedStale = number(column++) != 0;
  InstanceKey key{record.report.AccountID, record.report.InstanceID};
  return {std::move(key), std::move(record)};
}

// The condition of an instance row with a value longer than a report may carry, `byteLength`
// giving the SQL of a column's length in bytes ("octet_length({})").
std::string overLongValues(std::string_view byteLength);

// One transaction as both stores run it: `begin`, then `body`, then COMMIT; ROLLBACK when the body
// or the commit fails, unless `canRollBack` says the connection can take no more. `run` runs one
// statement.
Status inTransaction(const std::function<Status(const char* sql)>& run, const char* begin,
                     const std::function<Status()>& body,
                     const std::function<bool()>& canRollBack = {});

// Logs what a load deleted beyond the limits, when it deleted anything.
void logTrimmed(long long overLong, long long beyondAccount, long long beyondFleet,
                long long events);

}  // namespace nimbrel::receiver
