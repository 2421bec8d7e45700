#pragma once

#include <cstddef>
#include <span>

namespace nimbrel {

// Memory for a secret (a private key's PEM text) while it is parsed: pages of its own, left out
// of core dumps (MADV_DONTDUMP) and wiped with OPENSSL_cleanse before they go back. Its size is
// fixed when it is made, so the bytes are never copied by a growing container.
class SecretBuffer {
 public:
  explicit SecretBuffer(std::size_t capacity);
  ~SecretBuffer();
  SecretBuffer(const SecretBuffer&) = delete;
  SecretBuffer& operator=(const SecretBuffer&) = delete;

  // False when the pages could not be had; then bytes() is empty.
  bool ok() const { return data_ != nullptr; }
  std::span<char> bytes() { return {data_, data_ == nullptr ? 0 : capacity_}; }

 private:
  char* data_ = nullptr;
  std::size_t capacity_ = 0;
  std::size_t mapped_ = 0;
};

}  // namespace nimbrel
