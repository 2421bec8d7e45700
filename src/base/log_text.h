#pragma once

#include <string>
#include <string_view>

namespace nimbrel {

// Whether a line feed in the text stays a line feed. Only a text quoted on purpose as it came
// (a document in an error) keeps them; everything else is one line.
enum class LineFeeds { kEscape, kKeep };

// A text from outside (a metadata value, a peer's words, an option value) as a log line may
// show it: it can neither end the entry, nor forge one, nor drive the terminal. Escaped are the
// control characters (\n, \r, \t, other C0 bytes and DEL as \xNN, the C1 controls as \u0080 ..
// \u009f), the line and paragraph separators U+2028 and U+2029 and the bidirectional formatting
// characters (which would reorder what the reader sees), and every byte that is not valid UTF-8
// (\xNN). All other text, backslashes included, stays as it is, so an ordinary value reads
// unchanged.
std::string escapeForLog(std::string_view text, LineFeeds lineFeeds = LineFeeds::kEscape);

// A URL as a log line or an error may show it: any password masked, then escaped as above.
std::string urlForLog(std::string_view url);

}  // namespace nimbrel
