// The report JSON encoder with arbitrary field values, and the text helpers trimSpace and quote.
//
// The first input byte is the separator that splits the rest into the eight fields, so a field
// may hold any other byte. The JSON must be valid UTF-8 without a byte below 0x20 and without
// '<', '>' or '&', and decoding it must give the fields back, each byte that does not begin a
// valid UTF-8 sequence replaced by U+FFFD.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/text.h"
#include "fuzz_support.h"
#include "report/instance_metadata.h"
#include "report/report_fields.h"

using nimbrel::kReportFields;
using nimbrel::fuzz::check;
using nimbrel::fuzz::decodeAt;
using nimbrel::fuzz::DecodedCharacter;
using nimbrel::fuzz::fail;

namespace {

// Reads one JSON string at `json[position]`, leaving `position` after its closing quote.
std::string readJSONString(std::string_view json, std::size_t& position) {
  check(position < json.size() && json[position] == '"', "a string opens with a quote", json);
  ++position;
  std::string text;
  while (position < json.size() && json[position] != '"') {
    if (json[position] != '\\') {
      text.push_back(json[position++]);
      continue;
    }
    // A backslash as the last byte has no letter after it; this keeps the read of position + 1
    // inside the text.
    check(position + 1 < json.size(), "an escape is complete", json);
    const char escape = json[position + 1];
    position += 2;
    switch (escape) {
      case '"':
        text.push_back('"');
        break;
      case '\\':
        text.push_back('\\');
        break;
      case '/':
        text.push_back('/');
        break;
      case 'b':
        text.push_back('\b');
        break;
      case 'f':
        text.push_back('\f');
        break;
      case 'n':
        text.push_back('\n');
        break;
      case 'r':
        text.push_back('\r');
        break;
      case 't':
        text.push_back('\t');
        break;
      case 'u': {
        const long unit = nimbrel::fuzz::hexNumber(json, position, 4);
        check(unit >= 0, "\\u takes four hex digits", json);
        // One half of a surrogate pair is no character by itself, and this reader does not join
        // pairs, so a character above U+FFFF has to appear as plain UTF-8 bytes.
        check(unit < 0xD800 || unit > 0xDFFF, "the encoder writes no surrogate escapes", json);
        nimbrel::fuzz::appendUTF8(text, static_cast<char32_t>(unit));
        position += 4;
        break;
      }
      default:
        fail("a known escape", json);
    }
  }
  check(position < json.size(), "a string closes", json);
  ++position;
  return text;
}

// Encodes the fields, checks the bytes of the whole text, then walks it once from start to end
// with readJSONString. The walk allows no white space between tokens and no other key order, so it
// is stricter than a general JSON parser.
void checkReport(const std::array<std::string, 8>& fields) {
  nimbrel::InstanceMetadata record;
  for (std::size_t i = 0; i < fields.size(); ++i) record.*kReportFields[i].member = fields[i];

  const std::string json = nimbrel::encodeReportJSON(record);
  check(nimbrel::fuzz::isValidUTF8(json), "the report is valid UTF-8", json);
  // The bytes are taken as unsigned because, where char is signed, the bytes of a multi-byte
  // character would be negative and fail the comparison with 0x20.
  for (const unsigned char c : json) {
    check(c >= 0x20, "no control byte in the report", json);
    check(c != '<' && c != '>' && c != '&', "no '<', '>' or '&' in the report", json);
  }
  check(json.find("\xE2\x80\xA8") == std::string::npos &&
            json.find("\xE2\x80\xA9") == std::string::npos,
        "U+2028 and U+2029 are escaped", json);

  std::size_t position = 0;
  check(json.starts_with('{'), "the report is an object", json);
  ++position;
  for (std::size_t i = 0; i < kReportFields.size(); ++i) {
    if (i > 0) {
      check(position < json.size() && json[position] == ',', "fields are separated", json);
      ++position;
    }
    check(readJSONString(json, position) == kReportFields[i].name, "keys in field order", json);
    check(position < json.size() && json[position] == ':', "a colon after the key", json);
    ++position;
    check(readJSONString(json, position) == nimbrel::fuzz::withInvalidBytesReplaced(fields[i]),
          "the value decodes back", json);
  }
  // Comparing the whole remainder also refuses a further field or a trailing newline.
  check(json.substr(position) == "}", "the object closes at the end", json);
}

// Takes code points, not bytes: 0x85 and 0xA0 mean U+0085 and U+00A0, which UTF-8 writes as two
// bytes.
bool isWhiteSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Trimming by decoding forward from the start, as the text is meant to be read.
std::string_view referenceTrim(std::string_view text) {
  // start and length count bytes, so the ends of the result can be cut from the text without
  // decoding again.
  struct Character {
    std::size_t start;
    std::size_t length;
    bool space;
  };
  std::vector<Character> characters;
  for (std::size_t i = 0; i < text.size();) {
    const DecodedCharacter decoded = decodeAt(text, i);
    // An invalid byte is never white space, whatever its number: a stray 0xA0 stays in the text,
    // while the pair C2 A0 is trimmed.
    characters.push_back({i, decoded.length, decoded.valid && isWhiteSpace(decoded.codePoint)});
    i += decoded.length;
  }
  std::size_t first = 0;
  while (first < characters.size() && characters[first].space) ++first;
  std::size_t last = characters.size();
  while (last > first && characters[last - 1].space) --last;
  // Empty text and text of nothing but white space both end here, before characters[last - 1]
  // could be read with last at 0.
  if (first == last) return text.substr(text.size(), 0);
  // For the bytes C2 A0 61 20 the characters start at 0, 2 and 3; first is 1 and last is 2, so
  // begin is 2, end is 3 and "a" remains.
  const std::size_t begin = characters[first].start;
  const std::size_t end = characters[last - 1].start + characters[last - 1].length;
  return text.substr(begin, end - begin);
}

void checkTrimSpace(std::string_view text) {
  const std::string_view trimmed = nimbrel::trimSpace(text);
  check(
      trimmed.data() >= text.data() && trimmed.data() + trimmed.size() <= text.data() + text.size(),
      "trimSpace returns a part of its input", text);
  // An empty result may point anywhere inside; a non-empty one must be what remains.
  if (!trimmed.empty() || !referenceTrim(text).empty()) {
    check(trimmed == referenceTrim(text), "trimSpace removes exactly the outer white space", text);
  }
}

// Undoes quote(): the escapes it writes back to the bytes they stand for.
std::string unquote(std::string_view quoted) {
  check(quoted.size() >= 2 && quoted.front() == '"' && quoted.back() == '"', "quotes around",
        quoted);
  std::string text;
  // The bounds leave out the opening and the closing quote.
  for (std::size_t i = 1; i + 1 < quoted.size();) {
    const char c = quoted[i];
    check(c != '"', "inner quotes are escaped", quoted);
    if (c != '\\') {
      text.push_back(c);
      ++i;
      continue;
    }
    // The letter must come before the closing quote. In the three bytes "\" the backslash is at 1,
    // and 1 + 2 is not below 3, so the final quote is not taken for an escaped one.
    check(i + 2 < quoted.size(), "an escape is complete", quoted);
    const char escape = quoted[i + 1];
    i += 2;
    // The two strings run in parallel and must keep the same order: n is at index 5 in the first,
    // and the newline is at index 5 in the second.
    static constexpr std::string_view kSimple = "\"\\abfnrtv";
    static constexpr std::string_view kMeaning = "\"\\\a\b\f\n\r\t\v";
    if (const std::size_t k = kSimple.find(escape); k != std::string_view::npos) {
      text.push_back(kMeaning[k]);
      continue;
    }
    // Zero marks a letter that is no known escape, which the next check refuses.
    const std::size_t digits = escape == 'x' ? 2 : escape == 'u' ? 4 : escape == 'U' ? 8 : 0;
    check(digits != 0, "a known escape", quoted);
    const long value = nimbrel::fuzz::hexNumber(quoted, i, digits);
    // i + digits is the index just after the last digit and may at most be that of the closing
    // quote. For "\xff" the size is 6 and i is 3, so 5 < 6 holds.
    check(value >= 0 && i + digits < quoted.size(), "hex digits after the escape", quoted);
    if (escape == 'x') {
      text.push_back(static_cast<char>(value));
    } else {
      nimbrel::fuzz::appendUTF8(text, static_cast<char32_t>(value));
    }
    i += digits;
  }
  return text;
}

void checkQuote(std::string_view text) {
  const std::string quoted = nimbrel::quote(text);
  check(nimbrel::fuzz::isValidUTF8(quoted), "quote gives valid UTF-8", quoted);
  for (const unsigned char c : quoted) {
    check(c >= 0x20 && c != 0x7F, "quote writes no control byte", quoted);
  }
  // The comparison is with the raw input, so invalid bytes must survive as they are, unlike in the
  // report, where they are replaced.
  check(unquote(quoted) == text, "quote loses nothing", quoted);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = nimbrel::fuzz::asText(data, size);
  checkTrimSpace(input);
  checkQuote(input);
  // Empty input has been through both text helpers by now, but it has no first byte to serve as
  // the separator.
  if (size == 0) return 0;

  std::array<std::string, 8> fields;
  const std::vector<std::string_view> pieces = nimbrel::fuzz::splitAt(input.substr(1), input[0]);
  // Pieces past the eighth are dropped and missing ones leave their fields empty: the input ",a,b"
  // gives "a", "b" and six empty fields.
  for (std::size_t i = 0; i < pieces.size() && i < fields.size(); ++i) {
    fields[i] = std::string(pieces[i]);
  }
  checkReport(fields);
  return 0;
}
