#include "base/text.h"

#include <fmt/format.h>

#include "base/printable.h"

namespace nimbrel {
namespace {

bool isUnicodeSpace(char32_t c) {
  switch (c) {
    case U'\t':
    case U'\n':
    case U'\v':
    case U'\f':
    case U'\r':
    case U' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// The simple lower-case mapping, as far as a comparison with lower-case ASCII needs it: besides
// A..Z only U+0130 (capital I with dot above) and U+212A (Kelvin sign) lower-case into ASCII; any
// other code point outside ASCII stays outside it and so can never match.
char32_t lowerForASCIIComparison(char32_t c) {
  if (c >= U'A' && c <= U'Z') return c - U'A' + U'a';
  if (c == 0x130) return U'i';
  if (c == 0x212A) return U'k';
  return c;
}

}  // namespace

std::string quote(std::string_view text) {
  std::string quoted = "\"";
  std::size_t position = 0;
  while (position < text.size()) {
    std::size_t length;
    const char32_t c = decodeUTF8(text.substr(position), length);
    const std::string_view sequence = text.substr(position, length);
    position += length;
    switch (c) {
      case U'"':
        quoted += "\\\"";
        continue;
      case U'\\':
        quoted += "\\\\";
        continue;
      case U'\a':
        quoted += "\\a";
        continue;
      case U'\b':
        quoted += "\\b";
        continue;
      case U'\f':
        quoted += "\\f";
        continue;
      case U'\n':
        quoted += "\\n";
        continue;
      case U'\r':
        quoted += "\\r";
        continue;
      case U'\t':
        quoted += "\\t";
        continue;
      case U'\v':
        quoted += "\\v";
        continue;
      default:
        break;
    }
    if (c == kInvalidUTF8 || c < 0x20 || c == 0x7F) {
      quoted += fmt::format("\\x{:02x}", static_cast<unsigned char>(sequence[0]));
    } else if (isPrintable(c)) {
      quoted += sequence;
    } else if (c < 0x10000) {
      quoted += fmt::format("\\u{:04x}", static_cast<std::uint32_t>(c));
    } else {
      quoted += fmt::format("\\U{:08x}", static_cast<std::uint32_t>(c));
    }
  }
  return quoted + "\"";
}

char32_t decodeUTF8(std::string_view text, std::size_t& length) {
  length = 1;
  if (text.empty()) return kInvalidUTF8;
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return lead;
  std::size_t need;
  char32_t cp;
  char32_t minimum;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 2, cp = lead & 0x1F, minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 3, cp = lead & 0x0F, minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 4, cp = lead & 0x07, minimum = 0x10000;
  } else {
    return kInvalidUTF8;
  }
  if (text.size() < need) return kInvalidUTF8;
  for (std::size_t i = 1; i < need; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return kInvalidUTF8;
    cp = (cp << 6) | (byte(i) & 0x3F);
  }
  if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return kInvalidUTF8;
  length = need;
  return cp;
}

namespace {

char lowerASCIIByte(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string_view trimBytes(std::string_view text, std::string_view bytes) {
  const std::size_t first = text.find_first_not_of(bytes);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(bytes) - first + 1);
}

}  // namespace

std::string_view trimBlanks(std::string_view text) {
  return trimBytes(text, " \t");
}

std::string_view trimASCIISpace(std::string_view text) {
  return trimBytes(text, " \t\r\n");
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && startsWithIgnoringCase(a, b);
}

bool startsWithIgnoringCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (lowerASCIIByte(text[i]) != lowerASCIIByte(prefix[i])) return false;
  }
  return true;
}

std::string lowerASCII(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = lowerASCIIByte(c);
  return lower;
}

bool isTokenCharacter(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool isValidUTF8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    std::size_t length = 1;
    if (decodeUTF8(text.substr(i), length) == kInvalidUTF8) return false;
    i += length;
  }
  return true;
}

std::string_view trimSpace(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t length;
    if (!isUnicodeSpace(decodeUTF8(text.substr(begin), length))) break;
    begin += length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last sequence: at most three continuation bytes.
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    std::size_t length;
    const char32_t c = decodeUTF8(text.substr(start, end - start), length);
    if (length != end - start || !isUnicodeSpace(c)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

bool equalsAfterLowerCasing(std::string_view text, std::string_view lowerCaseASCII) {
  std::size_t position = 0;
  for (const char expected : lowerCaseASCII) {
    if (position >= text.size()) return false;
    std::size_t length;
    const char32_t c = decodeUTF8(text.substr(position), length);
    if (c == kInvalidUTF8 || lowerForASCIIComparison(c) != static_cast<char32_t>(expected)) {
      return false;
    }
    position += length;
  }
  return position == text.size();
}

std::string lowerFirstLetter(std::string text) {
  if (!text.empty()) text[0] = lowerASCIIByte(text[0]);
  return text;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace nimbrel
