#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "metadata/instance_metadata.h"

namespace nimbrel::receiver {

// A report is one text message of at most this many bytes. The agent's reports are a few hundred
// bytes; the limit leaves room for long values while a peer cannot make the receiver hold much.
inline constexpr std::size_t kMaxReportSize = 64 * 1024;

// Why a message is not taken as a report. Each has a name for the metrics and the log, and a
// WebSocket close code.
enum class Rejection : std::uint8_t {
  kBinary,          // a binary message
  kTooLarge,        // over kMaxReportSize
  kNotJSON,         // not JSON, or nested deeper than a report can be
  kNotObject,       // JSON, but not one object
  kDuplicateField,  // a field given twice: which one counts would be a guess
  kMissingField,    // one of the eight fields absent
  kNotString,       // one of the eight fields not a string
  kEmptyID,         // an empty instance or account ID, which cannot key an instance
  kUnknownAccount,  // an account that -accounts does not list
};
inline constexpr std::size_t kRejectionCount = 9;

std::string_view rejectionName(Rejection rejection);
std::uint16_t closeCodeOf(Rejection rejection);

// A report checked: its fields, or why it is refused and a short detail for the log (a field's
// name, the parser's position).
struct CheckedReport {
  std::optional<InstanceMetadata> report;
  Rejection rejection = Rejection::kNotJSON;
  std::string detail;
};

// Reads one text message as the agent writes a report: one JSON object whose "instance_id",
// "instance_type", "user_id", "account_id", "ipv4", "region", "launch_time" and "report_time" are
// strings. Other fields are allowed (a newer agent may add some) and ignored. `accounts`, when not
// empty, lists the only account IDs taken.
CheckedReport checkReport(std::string_view text, const std::vector<std::string>& accounts);

}  // namespace nimbrel::receiver
