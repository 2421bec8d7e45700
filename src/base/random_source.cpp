#include "base/random_source.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace nimbrel {

RandomSource cryptographicRandom() {
  return [](std::span<std::uint8_t> buffer) -> Status {
    // The kernel's generator, as good as any user-space one for a key of 16 bytes and masks of 4,
    // without the memory that setting up a user-space generator costs. Reads of more than 256
    // bytes may come back short, and a signal may interrupt the wait for the pool at boot.
    std::size_t filled = 0;
    while (filled < buffer.size()) {
      const ssize_t got = getrandom(buffer.data() + filled, buffer.size() - filled, 0);
      if (got < 0) {
        if (errno == EINTR) continue;
        return Error{std::string("random source: ") + std::strerror(errno), ErrorKind::kOther};
      }
      filled += static_cast<std::size_t>(got);
    }
    return {};
  };
}

}  // namespace nimbrel
