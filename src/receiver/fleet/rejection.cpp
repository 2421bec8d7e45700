/*
 * Gives each refusal reason a fixed name by way of a switch without a default. The returned views
 * point at string literals, so a caller may keep them as long as it likes.
 */
#include "receiver/fleet/rejection.h"

namespace nimbrel::receiver {

std::string_view rejectionName(Rejection rejection) {
  switch (rejection) {
    case Rejection::kBinary:
      return "binary";
    case Rejection::kTooLarge:
      return "too_large";
    case Rejection::kNotJSON:
      return "not_json";
    case Rejection::kNotObject:
      return "not_object";
    case Rejection::kDuplicateField:
      return "duplicate_field";
    case Rejection::kMissingField:
      return "missing_field";
    case Rejection::kNotString:
      return "not_string";
    case Rejection::kEmptyID:
      return "empty_id";
    case Rejection::kUnknownAccount:
      return "unknown_account";
    case Rejection::kFieldTooLong:
      return "field_too_long";
    case Rejection::kFleetFull:
      return "fleet_full";
    case Rejection::kAccountFull:
      return "account_full";
    case Rejection::kAccountMismatch:
      return "account_mismatch";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer.
  return "unknown";
}

}  // namespace nimbrel::receiver
