#include "net/tls/secret_buffer.h"

#include <openssl/crypto.h>
#include <sys/mman.h>
#include <unistd.h>

namespace nimbrel {

SecretBuffer::SecretBuffer(std::size_t capacity) : capacity_(capacity) {
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  mapped_ = (capacity + page - 1) / page * page;
  void* pages = mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (pages == MAP_FAILED) return;
  // A kernel without MADV_DONTDUMP still gets the wiping.
  (void)madvise(pages, mapped_, MADV_DONTDUMP);
  data_ = static_cast<char*>(pages);
}

SecretBuffer::~SecretBuffer() {
  if (data_ == nullptr) return;
  OPENSSL_cleanse(data_, mapped_);
  munmap(data_, mapped_);
}

}  // namespace nimbrel
