#include "base/log_text.h"

#include <fmt/format.h>

#include "base/text.h"
#include "base/url.h"

namespace nimbrel {
namespace {

// U+061C, U+200E, U+200F, U+202A..U+202E and U+2066..U+2069: marks, embeddings, overrides and
// isolates that change the order in which the rest of the line is displayed.
bool isBidirectionalFormatting(char32_t c) {
  return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069);
}

bool escapedAsCodePoint(char32_t c) {
  return (c >= 0x80 && c <= 0x9F) || c == 0x2028 || c == 0x2029 || isBidirectionalFormatting(c);
}

}  // namespace

std::string escapeForLog(std::string_view text, LineFeeds lineFeeds) {
  std::string escaped;
  escaped.reserve(text.size());
  std::size_t position = 0;
  while (position < text.size()) {
    std::size_t length;
    const char32_t c = decodeUTF8(text.substr(position), length);
    const std::string_view sequence = text.substr(position, length);
    position += length;
    if (c == U'\n') {
      escaped += lineFeeds == LineFeeds::kKeep ? "\n" : "\\n";
    } else if (c == U'\r') {
      escaped += "\\r";
    } else if (c == U'\t') {
      escaped += "\\t";
    } else if (c == kInvalidUTF8 || c < 0x20 || c == 0x7F) {
      escaped += fmt::format("\\x{:02x}", static_cast<unsigned char>(sequence[0]));
    } else if (escapedAsCodePoint(c)) {
      escaped += fmt::format("\\u{:04x}", static_cast<std::uint32_t>(c));
    } else {
      escaped += sequence;
    }
  }
  return escaped;
}

std::string urlForLog(std::string_view url) {
  return escapeForLog(maskURLPassword(url));
}

}  // namespace nimbrel
