#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace nimbrel {

// What kind of failure an error is, set where the failure is known, so that callers and tests
// branch on it rather than on a library's wording. The log shows only the message.
enum class ErrorKind {
  kOther,
  kTimeout,    // a time-out or deadline ran out
  kRefused,    // the peer or a proxy refused the connection or the request
  kMalformed,  // the peer's answer or the given text does not parse
  kTooLarge,   // an answer over its size limit
  kStopped,    // the stop ended the operation
  kResources,  // memory ran out, or a library could not set itself up
};

// An error is its message text and its kind. Each layer wraps the text of the layer below into a
// message of its own ("获取实例ID失败: " + lower), so one log line carries the whole chain; the
// kind of the lowest error travels up with it (wrapError).
// Every error is made with its kind: the build's -Wextra names one made without.
struct Error {
  std::string message;
  ErrorKind kind;
};

// `lower` wrapped into a message of this layer's own, its kind kept: prefix + ": " + lower's text.
inline Error wrapError(std::string_view prefix, const Error& lower) {
  std::string message(prefix);
  message += ": ";
  message += lower.message;
  return Error{std::move(message), lower.kind};
}

// A value or an error: operations that can fail return one of these; nothing is thrown across
// layers.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::move(value)) {}
  Result(Error error) : state_(std::move(error)) {}

  bool ok() const { return std::holds_alternative<T>(state_); }

  const T& value() const& { return std::get<T>(state_); }
  T& value() & { return std::get<T>(state_); }
  T&& value() && { return std::get<T>(std::move(state_)); }
  const Error& error() const { return std::get<Error>(state_); }

 private:
  std::variant<T, Error> state_;
};

// The outcome of an operation that yields no value: success (the default) or an error. It reads
// the same way as a Result: `if (!status.ok()) return status.error();`.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Error error) : error_(std::move(error)) {}

  bool ok() const { return !error_.has_value(); }
  const Error& error() const { return *error_; }

 private:
  std::optional<Error> error_;
};

}  // namespace nimbrel
