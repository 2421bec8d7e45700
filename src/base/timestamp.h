#pragma once

#include <chrono>
#include <string>

namespace nimbrel {

using SystemTime = std::chrono::system_clock::time_point;

// RFC 3339 in the process's local time zone with whole seconds: "Z" when the zone's offset is zero,
// otherwise the offset's whole minutes as ±hh:mm (2024-05-01T13:45:07+08:00; "+00:00" for an
// offset of a few seconds).
std::string formatRFC3339Local(SystemTime time);

// The log's date prefix in local time: "2024/05/01 13:45:07 ".
std::string formatLogPrefix(SystemTime time);

}  // namespace nimbrel
