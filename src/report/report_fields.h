#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "report/instance_metadata.h"

namespace nimbrel {

// The eight fields of a report, in the order the JSON writes them: the key, the record's member,
// and the longest value a receiver takes, in bytes. The agent's encoder writes exactly these keys
// in this order; the receiver reads exactly these and keeps each within its bound.
//
// Real values are far shorter than the bounds: the instance IDs of the three clouds are under 32
// bytes, types and regions under 32, an RFC 3339 time with nanoseconds and an offset 35, a dotted
// IPv4 address 15 (64 leaves room for an IPv6 one); user and account IDs are the operator's own
// names, for which 128 is generous. The bounds keep what one instance costs a receiver small
// whatever a peer sends: 704 bytes for the eight.
struct ReportField {
  std::string_view name;
  std::string InstanceMetadata::*member;
  std::size_t maxSize;
};
inline constexpr std::array<ReportField, 8> kReportFields = {{
    {"instance_id", &InstanceMetadata::InstanceID, 128},
    {"instance_type", &InstanceMetadata::InstanceType, 64},
    {"user_id", &InstanceMetadata::UserID, 128},
    {"account_id", &InstanceMetadata::AccountID, 128},
    {"ipv4", &InstanceMetadata::IPv4, 64},
    {"region", &InstanceMetadata::Region, 64},
    {"launch_time", &InstanceMetadata::LaunchTime, 64},
    {"report_time", &InstanceMetadata::ReportTime, 64},
}};

// The field of `member`, so that a bound is named by its member and never by its place in the
// table; a member that is no field stops the build.
consteval const ReportField& reportField(std::string InstanceMetadata::*member) {
  for (const ReportField& field : kReportFields) {
    if (field.member == member) return field;
  }
  throw "not a field of the report";
}

}  // namespace nimbrel
