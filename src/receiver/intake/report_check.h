#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "receiver/fleet/rejection.h"
#include "report/instance_metadata.h"
#include "report/report_fields.h"

namespace nimbrel::receiver {

// A report is one text message of at most this many bytes. The agent's reports are a few hundred
// bytes, and the longest the field bounds (kReportFields) allow, every byte escaped as \u00XX,
// about 4.3 KB; the limit leaves room for fields a newer agent may add, while every connection may
// hold a message this large while it is read: 20,000 connections in the middle of one hold about
// 450 MB.
inline constexpr std::size_t kMaxReportSize = 16 * 1024;

// The WebSocket close code a connection refused for `rejection` ends with.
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
