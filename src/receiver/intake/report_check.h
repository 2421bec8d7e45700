#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "report/instance_metadata.h"
#include "report/report_fields.h"

namespace nimbrel::receiver {

// A report is one text message of at most this many bytes. The agent's reports are a few hundred
// bytes, and the longest the field bounds (kReportFields) allow, every byte escaped as \u00XX,
// about 4.3 KB; the limit leaves room for fields a newer agent may add, while every connection may
// hold a message this large while it is read: 20,000 connections in the middle of one hold about
// 450 MB.
inline constexpr std::size_t kMaxReportSize = 16 * 1024;

// Why a message is not taken as a report. Each has a name for the metrics and the log, and a
// WebSocket close code.
enum class Rejection : std::uint8_t {
  kBinary,           // a binary message
  kTooLarge,         // over kMaxReportSize
  kNotJSON,          // not JSON, or nested deeper than a report can be
  kNotObject,        // JSON, but not one object
  kDuplicateField,   // a field given twice: which one counts would be a guess
  kMissingField,     // one of the eight fields absent
  kNotString,        // one of the eight fields not a string
  kEmptyID,          // an empty instance or account ID, which cannot key an instance
  kUnknownAccount,   // an account that -accounts does not list
  kFieldTooLong,     // one of the eight fields longer than its bound (kReportFields)
  kFleetFull,        // a new instance when the fleet holds -max-instances
  kAccountFull,      // a new instance when its account holds -max-instances-per-account
  kAccountMismatch,  // an account other than the one the agent's certificate names
};
inline constexpr std::size_t kRejectionCount = 13;

std::string_view rejectionName(Rejection rejection);
std::uint16_t closeCodeOf(Rejection rejection);

// A report checked: its fields, or why it is refused and a short detail for the log (a field's
// name, the parser's position).
struct CheckedReport {
  std::optional<InstanceMetadata> report;
  Rejection rejection = Rejection::kNotJSON;
  std::string detail;
};

// Reads one text message as the agent writes a report: one JSON object whose eight fields
// (kReportFields) are strings. Other fields are allowed (a newer agent may add some) and ignored.
// `certifiedAccount`, when not empty, is the only account ID the sender may report for (its
// certificate's); `accounts`, when not empty, lists the only account IDs taken.
CheckedReport checkReport(std::string_view text, const std::vector<std::string>& accounts,
                          std::string_view certifiedAccount = {});

}  // namespace nimbrel::receiver
