#include <gtest/gtest.h>

#include "receiver/web/metrics_text.h"

namespace nimbrel::receiver {
namespace {

const SystemTime kStart = SystemTime(std::chrono::seconds(1'800'000'000));
// The moment kStart, the two clocks agreeing.
const Moment kNow{kStart, SteadyTime(kStart.time_since_epoch())};

TEST(ReceiverMetrics, LabelValuesCannotDriveATerminal) {
  const struct {
    std::string value;
    std::string label;
  } cases[] = {
      {"plain-1", "plain-1"},
      // The text format's own three escapes.
      {"a\\b\"c\nd", "a\\\\b\\\"c\\nd"},
      // Control characters shown as the log shows them, their backslash escaped in turn.
      {"i-\x1b[2J", "i-\\\\x1b[2J"},
      {"bell\a", "bell\\\\x07"},
      {"cr\rlf", "cr\\\\rlf"},
      {std::string("nul\0x", 5), "nul\\\\x00x"},
      {"del\x7f", "del\\\\x7f"},
      {"c1\xc2\x9b", "c1\\\\u009b"},
      // Not UTF-8, which the format requires.
      {"bad\xff", "bad\\\\xff"},
      {"eu-west-1 \xc3\xa9t\xc3\xa9", "eu-west-1 \xc3\xa9t\xc3\xa9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(escapeLabelValue(c.value), c.label);
  }
}

TEST(ReceiverMetrics, RenderedMetricsHoldNoControlCharacterButTheirLineEnds) {
  Fleet fleet(FleetSettings{.staleAfter = std::chrono::seconds(90),
                            .forgetAfter = std::chrono::hours(1),
                            .history = std::chrono::hours(24)});
  fleet.record({"i-\x1b]0;owned\a", "t\r", "u", std::string("a\0", 2), "", "eu\x1b[31m", "", ""},
               "p", kNow);
  const std::string text = renderMetrics(Metrics(), fleet, kNow);
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    EXPECT_TRUE(c == '\n' || (byte >= 0x20 && byte != 0x7f)) << static_cast<int>(byte);
  }
  EXPECT_NE(text.find("nimbrel_instance_last_report_timestamp_seconds{account_id=\"a\\\\x00\","
                      "instance_id=\"i-\\\\x1b]0;owned\\\\x07\",instance_type=\"t\\\\r\","
                      "region=\"eu\\\\x1b[31m\"} 1800000000.000\n"),
            std::string::npos)
      << text;
}

}  // namespace
}  // namespace nimbrel::receiver
