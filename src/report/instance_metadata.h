#pragma once

#include <string>
#include <string_view>

namespace nimbrel {

// One report, built afresh for every report and dropped after sending.
struct InstanceMetadata {
  std::string InstanceID;
  std::string InstanceType;
  std::string UserID;
  std::string AccountID;
  std::string IPv4;
  std::string Region;
  // Not the instance's launch: a second read of the report's clock, taken just after ReportTime
  // (the JSON key "launch_time" stays, as servers read it).
  std::string LaunchTime;
  std::string ReportTime;
};

// One finished report: the record and the JSON text that goes on the wire for it.
struct Report {
  InstanceMetadata metadata;
  std::string json;
};

// The report JSON: one object, keys in field order, no white space, every value a string.
// '<', '>' and '&' are escaped as \u003c, \u003e, \u0026 and U+2028/U+2029 as \u2028/\u2029;
// a byte that does not begin a valid UTF-8 sequence becomes \ufffd. Every record encodes.
std::string encodeReportJSON(const InstanceMetadata& record);

// Appends `value` to `out` as one JSON string, escaped as the report's values are.
void appendJSONString(std::string& out, std::string_view value);

}  // namespace nimbrel
