#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "base/result.h"

namespace nimbrel {

// zlib counts the input of one call in 32 bits; longer input is handed over in pieces of at most
// this many bytes. Tests pass a small piece to cross the limit with a small message.
inline constexpr std::size_t kMaxZlibInput = std::numeric_limits<std::uint32_t>::max();

// permessage-deflate (RFC 7692) without context takeover: every message is compressed on its own
// as raw deflate, flushed, with the final 00 00 ff ff of the flush removed.
Result<std::string> deflateMessage(std::string_view message, std::size_t maxInput = kMaxZlibInput);

// The reverse: appends 00 00 ff ff and inflates. A message that would grow past `maxSize` bytes
// fails rather than filling memory.
Result<std::string> inflateMessage(std::string_view compressed, std::size_t maxSize,
                                   std::size_t maxInput = kMaxZlibInput);

}  // namespace nimbrel
