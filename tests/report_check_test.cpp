/*
 * Feeds messages to checkReport() and looks at the verdict: the parsed report, or a reason with a
 * detail. Several tests start from one good message, `kReport`, and change one part of it or the
 * accounts allowed, so a refusal can be put down to that change. An empty account list takes any
 * account, and the optional last argument is the account of a client certificate.
 */
#include "receiver/intake/report_check.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <set>

namespace nimbrel::receiver {
namespace {

const std::string kReport =
    R"({"instance_id":"i-0abc","instance_type":"t3.micro","user_id":"u1","account_id":"a1",)"
    R"("ipv4":"192.0.2.7","region":"eu-west-1","launch_time":"2024-05-01T13:45:07Z",)"
    R"("report_time":"2024-05-01T13:46:07Z"})";

TEST(ReportCheck, TakesTheAgentsReportAndIgnoresExtraFields) {
  InstanceMetadata expected{"i-0abc",
                            "t3.micro",
                            "u1",
                            "a1",
                            "192.0.2.7",
                            "eu-west-1",
                            "2024-05-01T13:45:07Z",
                            "2024-05-01T13:46:07Z"};
  // The third text drops the closing brace, adds a field with nested values and closes the object
  // again.
  for (const std::string& text :
       {kReport, " \n" + kReport + "\n",
        kReport.substr(0, kReport.size() - 1) + R"(,"new":{"a":[1,2,{"b":null}]}})"}) {
    SCOPED_TRACE(text);
    const CheckedReport checked = checkReport(text, {});
    ASSERT_TRUE(checked.report) << rejectionName(checked.rejection) << " " << checked.detail;
    // Comparing the encoded forms covers all eight fields in one check.
    EXPECT_EQ(encodeReportJSON(*checked.report), encodeReportJSON(expected));
  }
  // Escapes are undone: the fleet keeps the values, not their JSON spelling.
  const CheckedReport escaped = checkReport(
      R"({"instance_id":"i-\u003cscript\u003e\"","instance_type":"","user_id":"","account_id":"a",)"
      R"("ipv4":"","region":"","launch_time":"","report_time":""})",
      {});
  ASSERT_TRUE(escaped.report);
  EXPECT_EQ(escaped.report->InstanceID, "i-<script>\"");
}

TEST(ReportCheck, NamesWhyAMessageIsNoReport) {
  // Swaps a field's whole value, quotes included, so `value` has to be JSON itself. For region,
  // `start` is the quote before eu-west-1 and `end` is one past the quote after it. The field has
  // to be in `kReport`, with no escaped quote in its value.
  const auto with = [](std::string_view field, std::string_view value) {
    std::string text = kReport;
    // Formatted with fmt: g++ 12 at -O3 sees a false overlap in `"\"" + std::string(...)`.
    const std::string key = fmt::format("\"{}\":", field);
    const std::size_t start = text.find(key) + key.size();
    const std::size_t end = text.find('"', start + 1) + 1;
    return text.replace(start, end - start, value);
  };
  // Some rows fix which reason wins. A hundred open brackets at the top are refused as an array
  // whatever their depth, but inside an object as nested too deep. `{}` lacks every field, yet
  // names just instance_id. The last row's wrapping adds 10 bytes to `kMaxReportSize`.
  const struct {
    std::string text;
    Rejection rejection;
    std::string detail;
  } cases[] = {
      {"", Rejection::kNotJSON, ""},
      {"hello", Rejection::kNotJSON, ""},
      {kReport + "x", Rejection::kNotJSON, ""},
      {kReport + kReport, Rejection::kNotJSON, ""},
      {"{\"instance_id\":\"\xff\"}", Rejection::kNotJSON, ""},
      {std::string(100, '[') + std::string(100, ']'), Rejection::kNotObject, "an array"},
      {"{\"x\":" + std::string(100, '[') + std::string(100, ']') + "}", Rejection::kNotJSON,
       "nested too deep"},
      {"\"i-0abc\"", Rejection::kNotObject, "a string"},
      {"42", Rejection::kNotObject, "a number"},
      {"null", Rejection::kNotObject, "a null"},
      {"[" + kReport + "]", Rejection::kNotObject, "an array"},
      {"{}", Rejection::kMissingField, "instance_id"},
      {with("region", "null"), Rejection::kNotString, "region"},
      {with("ipv4", "7"), Rejection::kNotString, "ipv4"},
      {with("user_id", "[\"u1\"]"), Rejection::kNotString, "user_id"},
      {with("launch_time", "{}"), Rejection::kNotString, "launch_time"},
      {R"({"report_time":"a",)" + kReport.substr(1), Rejection::kDuplicateField, "report_time"},
      {with("instance_id", "\"\""), Rejection::kEmptyID, "instance_id"},
      {with("account_id", "\"\""), Rejection::kEmptyID, "account_id"},
      {"{\"pad\":\"" + std::string(kMaxReportSize, 'p') + "\"}", Rejection::kTooLarge, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 120));
    const CheckedReport checked = checkReport(c.text, {});
    EXPECT_FALSE(checked.report);
    EXPECT_EQ(rejectionName(checked.rejection), rejectionName(c.rejection));
    // An empty detail in a row means that it is not checked, not that it is expected to be empty.
    if (!c.detail.empty()) {
      EXPECT_EQ(checked.detail, c.detail);
    }
  }
}

TEST(ReportCheck, BoundsEveryField) {
  for (const ReportField& field : kReportFields) {
    SCOPED_TRACE(field.name);
    // instance_id and account_id may not be empty, so they need a value while another field is
    // under test.
    InstanceMetadata values{"i-1", "t", "u", "a", "", "", "", ""};
    // `member` points at one field of InstanceMetadata. It is filled exactly to its limit and
    // taken, then made one byte longer and refused.
    values.*field.member = std::string(field.maxSize, 'x');
    EXPECT_TRUE(checkReport(encodeReportJSON(values), {}).report);
    values.*field.member += 'x';
    const CheckedReport refused = checkReport(encodeReportJSON(values), {});
    EXPECT_FALSE(refused.report);
    EXPECT_EQ(refused.rejection, Rejection::kFieldTooLong);
    EXPECT_EQ(refused.detail, fmt::format("{}: {} bytes, at most {}", field.name, field.maxSize + 1,
                                          field.maxSize));
  }
  // The bound is on the value's bytes, escapes undone: "\u00e9" is two bytes, not six.
  std::string region;
  // 32 times two bytes is 64 once decoded, though the JSON spells it in 192. The text is taken at
  // 64 and refused at 65 below, so a region may have 64 bytes.
  for (int i = 0; i < 32; ++i) region += "\\u00e9";
  std::string text = kReport;
  text.replace(text.find("eu-west-1"), 9, region);
  EXPECT_TRUE(checkReport(text, {}).report);
  // One more byte, put in with fmt: g++ 12 at -O3 takes a one-character insert for an overlapping
  // copy.
  const std::size_t at = text.find(region);
  text = fmt::format("{}x{}", text.substr(0, at), text.substr(at));
  EXPECT_EQ(checkReport(text, {}).rejection, Rejection::kFieldTooLong);
}

TEST(ReportCheck, TakesOnlyTheListedAccounts) {
  EXPECT_TRUE(checkReport(kReport, {"a0", "a1"}).report);
  const CheckedReport refused = checkReport(kReport, {"a0", "a2"});
  EXPECT_FALSE(refused.report);
  EXPECT_EQ(refused.rejection, Rejection::kUnknownAccount);
  EXPECT_EQ(refused.detail, "a1");
}

// A certificate's account is the only one its connection may write; -accounts applies on top.
TEST(ReportCheck, TakesOnlyTheCertificatesAccount) {
  EXPECT_TRUE(checkReport(kReport, {}, "a1").report);
  const CheckedReport other = checkReport(kReport, {}, "a2");
  EXPECT_FALSE(other.report);
  EXPECT_EQ(other.rejection, Rejection::kAccountMismatch);
  EXPECT_EQ(other.detail, "\"a1\", the certificate's is \"a2\"");
  EXPECT_EQ(closeCodeOf(other.rejection), 1008);
  // Each of the two checks refuses on its own: first the certificate agrees and the list does not,
  // then the list agrees and the certificate does not.
  EXPECT_EQ(checkReport(kReport, {"a2"}, "a1").rejection, Rejection::kUnknownAccount);
  EXPECT_EQ(checkReport(kReport, {"a1"}, "a2").rejection, Rejection::kAccountMismatch);
}

TEST(ReportCheck, EveryRejectionHasItsOwnNameAndAValidCloseCode) {
  std::set<std::string_view> names;
  // Counts on the reasons being numbered from 0 without gaps. The set drops repeated names, so two
  // reasons that share one leave it short and fail the check after the loop.
  for (std::size_t i = 0; i < kRejectionCount; ++i) {
    const auto why = static_cast<Rejection>(i);
    names.insert(rejectionName(why));
    EXPECT_GE(closeCodeOf(why), 1003);
    EXPECT_LE(closeCodeOf(why), 1009);
  }
  EXPECT_EQ(names.size(), kRejectionCount);
}

}  // namespace
}  // namespace nimbrel::receiver
