#pragma once

#include <string>
#include <string_view>

namespace nimbrel {

// Removes leading and trailing white space, where white space is every Unicode White_Space
// character (ASCII blanks and controls, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029,
// U+202F, U+205F, U+3000), decoded from UTF-8. Bytes that are not valid UTF-8 are never white
// space.
std::string_view trimSpace(std::string_view text);

// Whether the Unicode simple lower-case form of `text` (UTF-8) is exactly `lowerCaseASCII`, which
// must be lower-case ASCII. Invalid UTF-8 never matches.
bool equalsAfterLowerCasing(std::string_view text, std::string_view lowerCaseASCII);

// Removes blanks (space and horizontal tab, the optional white space of HTTP) at both ends.
std::string_view trimBlanks(std::string_view text);

// Removes ASCII space, tab, carriage return and line feed at both ends, as the entries of a list
// in an environment variable are trimmed.
std::string_view trimASCIISpace(std::string_view text);

// Comparisons and case mapping of ASCII letters only: protocol names, header names and tokens are
// ASCII, and no other byte has a case here.
bool equalsIgnoringCase(std::string_view a, std::string_view b);
bool startsWithIgnoringCase(std::string_view text, std::string_view prefix);
std::string lowerASCII(std::string_view text);
// `text` with its first letter lowered, as a system's message ("No such file or directory") reads
// within a sentence of ours.
std::string lowerFirstLetter(std::string text);

// The value of a hexadecimal digit, either case; -1 for any other character.
int hexValue(char c);

// A byte that may stand in an HTTP token (a header name, a method): RFC 9110's tchar.
bool isTokenCharacter(unsigned char c);

// The text in double quotes with escapes (\" \\ \n \t \xNN for control and invalid
// bytes, \uNNNN and \UNNNNNNNN for every other code point that `isPrintable` refuses: spaces
// other than U+0020, format characters, private-use and unassigned code points), as error
// messages quote a value the user gave.
std::string quote(std::string_view text);

// Whether every byte of `text` belongs to a valid UTF-8 sequence.
bool isValidUTF8(std::string_view text);

// Decodes one UTF-8 sequence at the start of `text`. Returns the code point and sets `length` to
// the number of bytes it takes; for a byte that does not begin a valid sequence (overlong forms,
// surrogates and values past U+10FFFF included) returns -1 with `length` 1.
char32_t decodeUTF8(std::string_view text, std::size_t& length);
inline constexpr char32_t kInvalidUTF8 = static_cast<char32_t>(-1);

}  // namespace nimbrel
