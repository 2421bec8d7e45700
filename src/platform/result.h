#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace nimbrel {

// An error is its message text. Each layer wraps the text of the layer below into a message of its
// own ("获取实例ID失败: " + lower), so one log line carries the whole chain.
struct Error {
  std::string message;
};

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
