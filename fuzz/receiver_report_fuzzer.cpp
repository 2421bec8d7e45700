// The receiver's report check, on arbitrary messages and on the agent's own reports.
//
// Any message: the check never takes more than a report may be, and what it takes has both IDs
// and every field within its bound. The agent's encoder with arbitrary field values (the first
// input byte splits the rest into the eight fields, as in report_json_fuzzer): the check takes the
// report exactly when its fields are within their bounds and both IDs are given, and then reads
// back what the agent meant to send (each byte that does not begin a valid UTF-8 sequence replaced
// by U+FFFD).

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "receiver/intake/report_check.h"
#include "report/instance_metadata.h"
#include "report/report_fields.h"

using nimbrel::kReportFields;
using nimbrel::fuzz::check;
using nimbrel::receiver::CheckedReport;
using nimbrel::receiver::checkReport;
using nimbrel::receiver::kMaxReportSize;

namespace {

void checkTaken(const CheckedReport& checked, std::string_view message) {
  if (!checked.report) return;
  check(message.size() <= kMaxReportSize, "nothing over the size limit is taken", message);
  check(!checked.report->InstanceID.empty() && !checked.report->AccountID.empty(),
        "a report taken has both IDs", message);
  for (const auto& field : kReportFields) {
    check(((*checked.report).*field.member).size() <= field.maxSize,
          "every field taken is within its bound", message);
  }
}

void checkAgentsReport(std::string_view input) {
  const std::vector<std::string_view> pieces =
      nimbrel::fuzz::splitAt(input.substr(1), input.front());
  nimbrel::InstanceMetadata sent;
  bool fits = true;
  for (std::size_t i = 0; i < kReportFields.size(); ++i) {
    const std::string value = i < pieces.size() ? std::string(pieces[i]) : std::string();
    sent.*kReportFields[i].member = value;
    fits =
        fits && nimbrel::fuzz::withInvalidBytesReplaced(value).size() <= kReportFields[i].maxSize;
  }
  const bool hasIDs = !sent.InstanceID.empty() && !sent.AccountID.empty();
  const std::string json = nimbrel::encodeReportJSON(sent);
  const CheckedReport checked = checkReport(json, {});
  checkTaken(checked, json);
  check(checked.report.has_value() == (fits && hasIDs),
        "the agent's report is taken exactly when it is within the bounds", json);
  if (!checked.report) return;
  for (const auto& field : kReportFields) {
    check((*checked.report).*field.member ==
              nimbrel::fuzz::withInvalidBytesReplaced(sent.*field.member),
          "every field reads back as sent", json);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = nimbrel::fuzz::asText(data, size);
  checkTaken(checkReport(input, {}), input);
  checkTaken(checkReport(input, {"a1"}), input);
  if (size > 0) checkAgentsReport(input);
  return 0;
}
