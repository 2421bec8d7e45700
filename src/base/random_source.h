#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "base/result.h"

namespace nimbrel {

// Fills the buffer with random bytes. Injected where keys and masks are drawn, so that tests can
// fix the bytes that go on the wire.
using RandomSource = std::function<Status(std::span<std::uint8_t> buffer)>;

// Bytes from the kernel's cryptographically secure generator (getrandom(2)).
RandomSource cryptographicRandom();

}  // namespace nimbrel
