#pragma once

#include <memory>
#include <mutex>

namespace nimbrel::receiver {

// A value that a reload replaces while every thread reads it: each reader takes the one in force
// and keeps it for as long as it needs, and the old one goes with its last reader.
template <typename T>
class Current {
 public:
  explicit Current(std::shared_ptr<T> value = nullptr) : value_(std::move(value)) {}

  std::shared_ptr<T> get() const {
    std::lock_guard guard(lock_);
    return value_;
  }
  void set(std::shared_ptr<T> value) {
    std::lock_guard guard(lock_);
    value_.swap(value);
  }

 private:
  mutable std::mutex lock_;
  std::shared_ptr<T> value_;
};

}  // namespace nimbrel::receiver
