#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace nimbrel {

// Base64 in the standard alphabet with padding (RFC 4648 §4), as the WebSocket key and accept
// value are written.
std::string base64Encode(std::string_view bytes);
// The bytes of `text`, or nothing when it is not padded base64.
std::optional<std::string> base64Decode(std::string_view text);

}  // namespace nimbrel
