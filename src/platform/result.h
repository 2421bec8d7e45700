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
class Result {
 public:
  Result(T value) : state_(std::move(value)) {}
  Result(Error error) : state_(std::move(error)) {}

  bool ok() const { return std::holds_alternative<T>(state_); }
  explicit operator bool() const { return ok(); }

  const T& value() const& { return std::get<T>(state_); }
  T& value() & { return std::get<T>(state_); }
  T&& value() && { return std::get<T>(std::move(state_)); }
  const Error& error() const { return std::get<Error>(state_); }

 private:
  std::variant<T, Error> state_;
};

// The outcome of an operation that yields no value: no error, or an error.
using Status = std::optional<Error>;

}  // namespace nimbrel
