#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace nimbrel::receiver {

// Why a message is not taken as a report. Each has a name for the metrics and the log, and a
// WebSocket close code.
enum class Rejection : std::uint8_t {
  kBinary,           // a binary message
  kTooLarge,         // over kMaxReportSize
  kNotJSON,          // not JSON, or nested deeper than a report can be
  kNotObject,        // JSON, but not one object
  kDuplicateField,   // a field given twice: which one counts would be a guess
  kMissingField,     // one of the eight fields absent
  kNotString,        // one of the eight fields not a string
  kEmptyID,          // an empty instance or account ID, which cannot key an instance
  kUnknownAccount,   // an account that -accounts does not list
  kFieldTooLong,     // one of the eight fields longer than its bound (kReportFields)
  kFleetFull,        // a new instance when the fleet holds -max-instances
  kAccountFull,      // a new instance when its account holds -max-instances-per-account
  kAccountMismatch,  // an account other than the one the agent's certificate names
};
inline constexpr std::size_t kRejectionCount = 13;

// "not_json", "fleet_full": as the metrics and the log name it.
std::string_view rejectionName(Rejection rejection);

}  // namespace nimbrel::receiver
