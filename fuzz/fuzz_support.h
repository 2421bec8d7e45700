#pragma once

// Small helpers shared by the fuzz targets. They deliberately avoid the project's own text code,
// so that a fault there cannot hide itself by also breaking the check.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace nimbrel::fuzz {

// A broken invariant: says which, then aborts so that libFuzzer keeps the input.
[[noreturn]] inline void fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "invariant broken: %s\n", what);
  if (!detail.empty()) {
    std::fprintf(stderr, "  detail (%zu bytes): ", detail.size());
    for (const unsigned char c : detail) {
      if (c >= 0x20 && c < 0x7f && c != '\\') {
        std::fputc(c, stderr);
      } else {
        std::fprintf(stderr, "\\x%02x", c);
      }
    }
    std::fputc('\n', stderr);
  }
  std::abort();
}

inline void check(bool holds, const char* what, std::string_view detail = {}) {
  if (!holds) fail(what, detail);
}

inline std::string_view asText(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The pieces of `text` between `separator`s; n separators give n + 1 pieces.
inline std::vector<std::string_view> splitAt(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find(separator, start);
    if (end == std::string_view::npos) break;
    pieces.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  pieces.push_back(text.substr(start));
  return pieces;
}

// One UTF-8 sequence at `text[i]`: its code point and length, or nothing for an invalid
// sequence (overlong forms, surrogates and values past U+10FFFF included). Written out
// independently of the project's decoder.
struct DecodedCharacter {
  bool valid = false;
  char32_t codePoint = 0;
  std::size_t length = 1;
};

inline DecodedCharacter decodeAt(std::string_view text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  if (lead < 0x80) return {true, lead, 1};
  std::size_t length = 0;
  char32_t lowest = 0;
  char32_t codePoint = 0;
  if ((lead & 0xE0) == 0xC0) {
    length = 2, lowest = 0x80, codePoint = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, lowest = 0x800, codePoint = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, lowest = 0x10000, codePoint = lead & 0x07;
  } else {
    return {};
  }
  if (i + length > text.size()) return {};
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return {};
    codePoint = (codePoint << 6) | (byte(i + k) & 0x3F);
  }
  if (codePoint < lowest || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF)) {
    return {};
  }
  return {true, codePoint, length};
}

inline bool isValidUTF8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const DecodedCharacter decoded = decodeAt(text, i);
    if (!decoded.valid) return false;
    i += decoded.length;
  }
  return true;
}

// `text` as a report should carry it: each byte that does not begin a valid UTF-8 sequence
// replaced by U+FFFD, one by one.
inline std::string withInvalidBytesReplaced(std::string_view text) {
  std::string replaced;
  for (std::size_t i = 0; i < text.size();) {
    const DecodedCharacter decoded = decodeAt(text, i);
    replaced += decoded.valid ? text.substr(i, decoded.length) : "\xEF\xBF\xBD";
    i += decoded.length;
  }
  return replaced;
}

inline void appendUTF8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// The value of `digits` hex digits at `text[i]`, or -1.
inline long hexNumber(std::string_view text, std::size_t i, std::size_t digits) {
  if (i + digits > text.size()) return -1;
  long value = 0;
  for (std::size_t k = i; k < i + digits; ++k) {
    const char c = text[k];
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    if (digit < 0) return -1;
    value = value * 16 + digit;
  }
  return value;
}

}  // namespace nimbrel::fuzz
