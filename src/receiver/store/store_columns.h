#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/timestamp.h"

namespace nimbrel::receiver {

// What the SQL stores share: the columns of the instance table that hold a report's fields (the
// field's name, the column's), and times as whole milliseconds since the epoch.
inline constexpr std::pair<std::string_view, std::string_view> kFieldColumns[] = {
    {"instance_id", "instance_id"}, {"instance_type", "instance_type"},
    {"user_id", "user_id"},         {"account_id", "account_id"},
    {"ipv4", "public_ipv4"},        {"region", "region"},
    {"launch_time", "launch_time"}, {"report_time", "report_time"},
};

long long milliseconds(SystemTime time);
SystemTime timeOf(long long ms);

// The condition of an instance row with a value longer than a report may carry, `byteLength`
// giving the SQL of a column's length in bytes ("octet_length({})").
std::string overLongValues(std::string_view byteLength);

// Logs what a load deleted beyond the limits, when it deleted anything.
void logTrimmed(long long overLong, long long beyondAccount, long long beyondFleet,
                long long events);

}  // namespace nimbrel::receiver
