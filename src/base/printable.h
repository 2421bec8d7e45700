#pragma once

namespace nimbrel {

// Whether a code point is shown as it is when text is quoted: letters, marks, numbers,
// punctuation and symbols, and the ASCII space. Controls, format characters (U+00AD, U+200B,
// U+FEFF, ...), every other space (U+00A0, U+3000, ...), line and paragraph separators,
// surrogates, private-use and unassigned code points are not. The table behind it is generated
// (src/base/printable.cpp).
bool isPrintable(char32_t c);

}  // namespace nimbrel
