#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "report/instance_metadata.h"

namespace nimbrel::receiver {

// What a change in the fleet is. Every rule about a kind is a switch over it without a default,
// so that the compiler names a rule that misses a new kind.
enum class EventKind : std::uint8_t {
  kAppeared,       // first report of an instance, or the first after it was gone
  kTypeChanged,    // its instance type changed
  kRegionChanged,  // its region changed
  kIPv4Changed,    // its public IPv4 address changed
  kStale,          // it went silent for -stale-after
  kCameBack,       // it reported again after going stale
  kGone,           // silent for -forget-after: forgotten
};

// Each kind's name, as the API's JSON, both stores' rows and the log write it, in the order of
// the enum.
struct EventKindName {
  EventKind kind;
  std::string_view name;
};
inline constexpr std::array<EventKindName, 7> kEventKindNames = {{
    {EventKind::kAppeared, "appeared"},
    {EventKind::kTypeChanged, "type_changed"},
    {EventKind::kRegionChanged, "region_changed"},
    {EventKind::kIPv4Changed, "ipv4_changed"},
    {EventKind::kStale, "stale"},
    {EventKind::kCameBack, "came_back"},
    {EventKind::kGone, "gone"},
}};

std::string_view eventKindName(EventKind kind);
// Nothing for a name no kind has (a row a newer receiver wrote).
std::optional<EventKind> eventKindNamed(std::string_view name);

// The report's field that a change of `kind` is about; none for the kinds that change no field.
std::string InstanceMetadata::*changedField(EventKind kind);

// Whether an event of `kind` spends its instance's allowance of change events (kChangeEventBurst):
// all but "appeared" and "gone", which each happen once in an instance's life.
bool spendsAllowance(EventKind kind);

}  // namespace nimbrel::receiver
