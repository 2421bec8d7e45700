#include "base/timestamp.h"

#include <fmt/format.h>

#include <ctime>

namespace nimbrel {
namespace {

std::tm toLocalTime(SystemTime time) {
  const std::time_t seconds =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(time));
  std::tm local{};
  localtime_r(&seconds, &local);
  return local;
}

}  // namespace

std::string formatRFC3339Local(SystemTime time) {
  const std::tm local = toLocalTime(time);
  std::string text =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  // "Z" claims a zero offset, so only a zero offset gets it. Otherwise the whole minutes of the
  // offset are written (seconds dropped toward zero); an offset under a minute either way reads
  // "+00:00", since "-00:00" would say the offset is unknown.
  if (local.tm_gmtoff == 0) return text + "Z";
  const long offsetMinutes = local.tm_gmtoff / 60;
  const long magnitude = offsetMinutes < 0 ? -offsetMinutes : offsetMinutes;
  return text + fmt::format("{}{:02}:{:02}", offsetMinutes < 0 ? '-' : '+', magnitude / 60,
                            magnitude % 60);
}

std::string formatLogPrefix(SystemTime time) {
  const std::tm local = toLocalTime(time);
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", local.tm_year + 1900, local.tm_mon + 1,
                     local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
}

}  // namespace nimbrel
