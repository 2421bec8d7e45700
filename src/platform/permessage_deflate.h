#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace nimbrel {

// permessage-deflate (RFC 7692) without context takeover: every message is compressed on its own
// as raw deflate, flushed, with the final 00 00 ff ff of the flush removed.
Result<std::string> deflateMessage(std::string_view message);

// The reverse: appends 00 00 ff ff and inflates. A message that would grow past `maxSize` bytes
// fails rather than filling memory.
Result<std::string> inflateMessage(std::string_view compressed, std::size_t maxSize);

}  // namespace nimbrel
