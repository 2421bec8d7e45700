/*
 * Answers what each kind of fleet event means: its name, the report field it concerns and whether
 * it spends an allowance. Names come from one table indexed by the kind's number, and reading a
 * name back searches that same table, so both directions agree.
 */
#include "receiver/fleet/event_kind.h"

namespace nimbrel::receiver {
namespace {

constexpr bool namesInEnumOrder() {
  for (std::size_t i = 0; i < kEventKindNames.size(); ++i) {
    // Entry 2 must hold the kind whose value is 2 (kRegionChanged); with two entries swapped,
    // eventKindName() would return the wrong names.
    if (static_cast<std::size_t>(kEventKindNames[i].kind) != i) return false;
  }
  return true;
}
static_assert(namesInEnumOrder(), "kEventKindNames is indexed by the kind");

}  // namespace

std::string_view eventKindName(EventKind kind) {
  return kEventKindNames[static_cast<std::size_t>(kind)].name;
}

std::optional<EventKind> eventKindNamed(std::string_view name) {
  for (const EventKindName& known : kEventKindNames) {
    if (known.name == name) return known.kind;
  }
  return std::nullopt;
}

std::string InstanceMetadata::*changedField(EventKind kind) {
  switch (kind) {
    case EventKind::kTypeChanged:
      return &InstanceMetadata::InstanceType;
    case EventKind::kRegionChanged:
      return &InstanceMetadata::Region;
    case EventKind::kIPv4Changed:
      return &InstanceMetadata::IPv4;
    case EventKind::kAppeared:
    case EventKind::kStale:
    case EventKind::kCameBack:
    case EventKind::kGone:
      return nullptr;
  }
  return nullptr;
}

bool spendsAllowance(EventKind kind) {
  switch (kind) {
    case EventKind::kAppeared:
    case EventKind::kGone:
      return false;
    case EventKind::kTypeChanged:
    case EventKind::kRegionChanged:
    case EventKind::kIPv4Changed:
    case EventKind::kStale:
    case EventKind::kCameBack:
      return true;
  }
  return true;
}

}  // namespace nimbrel::receiver
