#include "base/timestamp.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace nimbrel {
namespace {

// Sets the process's time zone for one test and puts the old one back.
class TimeZoneScope {
 public:
  explicit TimeZoneScope(const char* zone) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~TimeZoneScope() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  TimeZoneScope(const TimeZoneScope&) = delete;
  TimeZoneScope& operator=(const TimeZoneScope&) = delete;

 private:
  std::optional<std::string> old_;
};

TEST(FormatRFC3339Local, WritesZOnlyForAZeroOffset) {
  // 2024-05-01T05:45:07Z. POSIX zones count west as positive: "XYZ-8" is eight hours east.
  const SystemTime time = std::chrono::system_clock::from_time_t(1714542307);
  const struct {
    const char* zone;
    const char* expected;
  } cases[] = {
      {"UTC0", "2024-05-01T05:45:07Z"},
      {"XYZ-8", "2024-05-01T13:45:07+08:00"},
      {"XYZ+3:30", "2024-05-01T02:15:07-03:30"},
      // An offset with seconds keeps its whole minutes; the seconds are dropped.
      {"XYZ-0:19:32", "2024-05-01T06:04:39+00:19"},
      // Under a minute but not zero: an offset, never Z, which would claim a zero offset. Both
      // signs read +00:00, as "-00:00" means "offset unknown".
      {"XYZ-0:00:30", "2024-05-01T05:45:37+00:00"},
      {"XYZ+0:00:30", "2024-05-01T05:44:37+00:00"},
  };
  for (const auto& [zone, expected] : cases) {
    SCOPED_TRACE(zone);
    TimeZoneScope scope(zone);
    EXPECT_EQ(formatRFC3339Local(time), expected);
  }
}

}  // namespace
}  // namespace nimbrel
