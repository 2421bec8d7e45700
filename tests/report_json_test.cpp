/*
 * Checks the exact text that encodeReportJSON, formatRFC3339Local and formatLogPrefix produce. The
 * JSON tests build records in memory: one pair fixes the key order, then a table of awkward
 * strings goes through a single field. The time test formats one instant under several zones, and
 * the zone is process-wide state, so use() must run before the formatting it is meant to affect.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include "base/text.h"
#include "base/timestamp.h"
#include "report/instance_metadata.h"

namespace nimbrel {
namespace {

TEST(ReportJSON, WritesEveryKeyInOrderWithoutWhiteSpace) {
  EXPECT_EQ(encodeReportJSON({}),
            R"({"instance_id":"","instance_type":"","user_id":"","account_id":"","ipv4":"",)"
            R"("region":"","launch_time":"","report_time":""})");
  const InstanceMetadata record{"i-1",
                                "t2.micro",
                                "u",
                                "a",
                                "1.2.3.4",
                                "us-east-1",
                                "2024-05-01T13:45:07+08:00",
                                "2024-05-01T13:45:07Z"};
  EXPECT_EQ(encodeReportJSON(record),
            R"({"instance_id":"i-1","instance_type":"t2.micro","user_id":"u","account_id":"a",)"
            R"("ipv4":"1.2.3.4","region":"us-east-1","launch_time":"2024-05-01T13:45:07+08:00",)"
            R"("report_time":"2024-05-01T13:45:07Z"})");
}

TEST(ReportJSON, EscapesStrings) {
  // The explicit length 8 keeps the final NUL byte, which a conversion from a plain literal would
  // drop. The literal after \xFF is split because a hex escape takes in every hex digit that
  // follows, so an adjoining b would become part of it.
  const std::pair<std::string, std::string> cases[] = {
      {"plain /~\x7f", "plain /~\x7f"},
      {"\"q\" \\b", "\\\"q\\\" \\\\b"},
      {"<a&b>", "\\u003ca\\u0026b\\u003e"},
      {std::string("\b\t\n\f\r\x01\x1f\0", 8), "\\b\\t\\n\\f\\r\\u0001\\u001f\\u0000"},
      {"中文 é 😀", "中文 é 😀"},
      {"\xE2\x80\xA8\xE2\x80\xA9", "\\u2028\\u2029"},
      {"a\xFF"
       "b",
       "a\\ufffdb"},
      {"\xC3", "\\ufffd"},  // truncated sequence
      {"\xE4\xB8"
       "x",
       "\\ufffd\\ufffdx"},                                   // each byte of a broken sequence
      {"\xC0\xAF", "\\ufffd\\ufffd"},                        // overlong form
      {"\xED\xA0\x80", "\\ufffd\\ufffd\\ufffd"},             // surrogate
      {"\xF4\x90\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"},  // past U+10FFFF
  };
  for (const auto& [value, escaped] : cases) {
    SCOPED_TRACE(quote(value));
    InstanceMetadata record;
    record.Region = value;
    const std::string json = encodeReportJSON(record);
    const std::string prefix = R"("region":")";
    // The value is cut out between its own key and the next one. Searching for the whole start of
    // the next key, not just a quote, lets values with escaped quotes through intact.
    const std::size_t start = json.find(prefix) + prefix.size();
    EXPECT_EQ(json.substr(start, json.find("\",\"launch_time") - start), escaped);
  }
}

class TimeZoneTest : public ::testing::Test {
 protected:
  void use(const char* zone) {
    setenv("TZ", zone, 1);
    // setenv alone changes only the variable; tzset makes the C library take up the new zone.
    tzset();
  }
  // Later tests in the same process would otherwise inherit the last zone.
  void TearDown() override {
    unsetenv("TZ");
    tzset();
  }
};

TEST_F(TimeZoneTest, FormatsRFC3339InTheLocalZone) {
  // 2024-05-01T05:45:07.900Z: fractions are dropped, not rounded.
  const SystemTime instant =
      SystemTime(std::chrono::seconds(1714542307)) + std::chrono::milliseconds(900);
  // POSIX offsets are what is added to local time to reach UTC, so their sign is the reverse of
  // the RFC 3339 one: "<+08>-8" turns 05:45:07 UTC into 13:45:07+08:00.
  const std::pair<const char*, const char*> cases[] = {
      {"UTC0", "2024-05-01T05:45:07Z"},
      {"<+08>-8", "2024-05-01T13:45:07+08:00"},
      {"<-0230>2:30", "2024-05-01T03:15:07-02:30"},
      {"<+0545>-5:45", "2024-05-01T11:30:07+05:45"},
  };
  // POSIX zone rules, so that no time-zone database is needed.
  for (const auto& [zone, expected] : cases) {
    SCOPED_TRACE(zone);
    use(zone);
    EXPECT_EQ(formatRFC3339Local(instant), expected);
  }
  // The loop leaves the zone at +05:45, so it is set again. The log prefix has no offset and ends
  // in a space.
  use("<+08>-8");
  EXPECT_EQ(formatLogPrefix(instant), "2024/05/01 13:45:07 ");
}

}  // namespace
}  // namespace nimbrel
