#include "platform/random_source.h"

#include <openssl/rand.h>

namespace nimbrel {

RandomSource cryptographicRandom() {
  return [](std::span<std::uint8_t> buffer) -> Status {
    if (RAND_bytes(buffer.data(), static_cast<int>(buffer.size())) != 1) {
      return Error{"random source: RAND_bytes failed"};
    }
    return {};
  };
}

}  // namespace nimbrel
