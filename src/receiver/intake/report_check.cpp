/*
 * Decides whether a text message is an acceptable report and maps refusals to WebSocket close
 * codes. The size is checked before any parsing; then a SAX handler collects the known fields in a
 * single pass and stops at the first fault. Checks that need the whole object follow: missing
 * fields, empty IDs, the certificate's account and the allowed accounts. The first check to fail
 * gives the reason, so their order decides what the sender and the metrics see.
 */
#include "receiver/intake/report_check.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>

namespace nimbrel::receiver {
namespace {

// A report is flat; extra fields may hold a little structure, no more than this deep.
constexpr std::size_t kMaxDepth = 16;

// Walks the parser's events and keeps the eight fields of the top object; stops at the first
// fault. Nothing of the message is held but those fields.
class ReportReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  InstanceMetadata report;
  std::optional<Rejection> rejection;
  std::string detail;
  std::array<bool, kReportFields.size()> seen{};

  bool null() override { return scalar("null"); }
  bool boolean(bool) override { return scalar("boolean"); }
  bool number_integer(number_integer_t) override { return scalar("number"); }
  bool number_unsigned(number_unsigned_t) override { return scalar("number"); }
  bool number_float(number_float_t, const string_t&) override { return scalar("number"); }
  bool binary(binary_t&) override { return scalar("binary"); }
  bool string(string_t& value) override {
    if (depth_ == 0) return refuse(Rejection::kNotObject, "a string");
    if (depth_ != 1 || !field_) return true;
    if (value.size() > field_->maxSize) {
      return refuse(Rejection::kFieldTooLong, fmt::format("{}: {} bytes, at most {}", field_->name,
                                                          value.size(), field_->maxSize));
    }
    // The SAX interface allows the handler to move from the value, which saves a copy.
    report.*(field_->member) = std::move(value);
    return true;
  }
  bool start_object(std::size_t) override { return open(); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override {
    if (depth_ == 0) return refuse(Rejection::kNotObject, "an array");
    return open();
  }
  bool end_array() override { return close(); }
  bool key(string_t& name) override {
    field_ = nullptr;
    // Only keys of the top object count: in {"extra":{"instance_id":"x"}} the inner key neither
    // fills the field nor marks it seen.
    if (depth_ != 1) return true;
    for (std::size_t i = 0; i < kReportFields.size(); ++i) {
      if (kReportFields[i].name != name) continue;
      // Checked at the key, before the value is read, so a repeat is refused even when both values
      // are equal.
      if (seen[i]) return refuse(Rejection::kDuplicateField, name);
      seen[i] = true;
      field_ = &kReportFields[i];
    }
    return true;
  }
  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception&) override {
    // Keeps a reason that was already recorded. Text after the closing brace also arrives here,
    // since sax_parse expects the input to end with the value.
    if (!rejection) refuse(Rejection::kNotJSON, "at byte " + std::to_string(position));
    return false;
  }

 private:
  bool scalar(std::string_view kind) {
    if (depth_ == 0) return refuse(Rejection::kNotObject, std::string("a ") + std::string(kind));
    if (depth_ == 1 && field_) return refuse(Rejection::kNotString, std::string(field_->name));
    return true;
  }
  // Enters an object or array. As the value of a known field it is refused as not a string, before
  // the depth changes.
  bool open() {
    if (depth_ == 1 && field_) return refuse(Rejection::kNotString, std::string(field_->name));
    // The top object is depth 1, so 15 further levels fit inside it and the next one is refused.
    if (++depth_ > kMaxDepth) return refuse(Rejection::kNotJSON, "nested too deep");
    field_ = nullptr;
    return true;
  }
  // Clearing the field matters on the way back to depth 1: what follows belongs to the next key.
  bool close() {
    --depth_;
    field_ = nullptr;
    return true;
  }
  // Returning false is what makes the parser stop, so callers return this result directly.
  bool refuse(Rejection why, std::string what) {
    rejection = why;
    detail = std::move(what);
    return false;
  }

  std::size_t depth_ = 0;
  // The known field whose value comes next at depth 1; null under an unknown key or inside a
  // nested value.
  const ReportField* field_ = nullptr;
};

}  // namespace

std::uint16_t closeCodeOf(Rejection rejection) {
  switch (rejection) {
    case Rejection::kBinary:
      return 1003;  // unsupported data
    case Rejection::kTooLarge:
      return 1009;  // message too big
    case Rejection::kUnknownAccount:
    case Rejection::kFieldTooLong:
    case Rejection::kFleetFull:
    case Rejection::kAccountFull:
    case Rejection::kAccountMismatch:
      return 1008;  // policy violation
    default:
      // Covers malformed JSON, a wrong shape, and duplicate, missing, non-string or empty ID
      // fields. A reason added to the enum lands here too unless it gets its own case.
      return 1007;  // data inconsistent with the message's type
  }
}

CheckedReport checkReport(std::string_view text, const std::vector<std::string>& accounts,
                          std::string_view certifiedAccount) {
  CheckedReport checked;
  // Exactly 16,384 bytes still pass; 16,385 do not.
  if (text.size() > kMaxReportSize) {
    checked.rejection = Rejection::kTooLarge;
    checked.detail = std::to_string(text.size()) + " bytes";
    return checked;
  }
  ReportReader reader;
  const bool parsed = nlohmann::json::sax_parse(text, &reader);
  if (!parsed || reader.rejection) {
    checked.rejection = reader.rejection.value_or(Rejection::kNotJSON);
    checked.detail = std::move(reader.detail);
    return checked;
  }
  // Reports the first absent field in the order of kReportFields, not of the message.
  for (std::size_t i = 0; i < kReportFields.size(); ++i) {
    if (reader.seen[i]) continue;
    checked.rejection = Rejection::kMissingField;
    checked.detail = kReportFields[i].name;
    return checked;
  }
  InstanceMetadata& report = reader.report;
  // Only these two must be non-empty; the other fields may be empty strings.
  if (report.InstanceID.empty() || report.AccountID.empty()) {
    checked.rejection = Rejection::kEmptyID;
    checked.detail = report.InstanceID.empty() ? "instance_id" : "account_id";
    return checked;
  }
  // Comes before the list check, so an account that is neither the certificate's nor listed is
  // reported as a mismatch.
  if (!certifiedAccount.empty() && report.AccountID != certifiedAccount) {
    checked.rejection = Rejection::kAccountMismatch;
    checked.detail =
        fmt::format("\"{}\", the certificate's is \"{}\"", report.AccountID, certifiedAccount);
    return checked;
  }
  if (!accounts.empty() &&
      std::find(accounts.begin(), accounts.end(), report.AccountID) == accounts.end()) {
    checked.rejection = Rejection::kUnknownAccount;
    checked.detail = report.AccountID;
    return checked;
  }
  // On success `rejection` keeps its initial kNotJSON, so callers must test `report` first.
  checked.report = std::move(report);
  return checked;
}

}  // namespace nimbrel::receiver
