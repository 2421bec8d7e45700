/*
 * Tells a PostgreSQL connection string from a file name and hides the password in one before it is
 * shown. Both functions take the same two URL prefixes first and treat other text as key/value
 * words. Nothing is parsed into parts: the masking works on a copy of the text and replaces the
 * password's characters in place.
 */
#include "receiver/config/database_name.h"

#include <algorithm>
#include <cctype>

#include "base/url.h"

namespace nimbrel::receiver {
bool namesPostgres(std::string_view database) {
  if (database.starts_with("postgresql://") || database.starts_with("postgres://")) return true;
  std::size_t at = 0;
  while (at < database.size() && std::isspace(static_cast<unsigned char>(database[at]))) ++at;
  const std::size_t word = at;
  while (at < database.size() &&
         (std::isalnum(static_cast<unsigned char>(database[at])) || database[at] == '_')) {
    ++at;
  }
  // A name such as "./a=b" starts with no word character and ends here as a file; "fleet.db" gets
  // past this but has "." where "=" is needed.
  if (at == word) return false;
  while (at < database.size() && std::isspace(static_cast<unsigned char>(database[at]))) ++at;
  return at < database.size() && database[at] == '=';
}

std::string maskConnectionPassword(std::string_view connection) {
  if (connection.starts_with("postgresql://") || connection.starts_with("postgres://")) {
    // A URL may also carry the password as a parameter (?password=...), masked below.
    std::string masked = maskURLPassword(connection);
    for (std::size_t at = masked.find("password="); at != std::string::npos;
         at = masked.find("password=", at + 1)) {
      if (at > 0 && masked[at - 1] != '?' && masked[at - 1] != '&') continue;
      const std::size_t begin = at + 9;
      // Without a later "&" find gives npos, the largest value, so the minimum is the end of the
      // text.
      const std::size_t end = std::min(masked.find('&', begin), masked.size());
      masked.replace(begin, end - begin, kMaskedPassword);
    }
    return masked;
  }
  // Key/value: password = value, the value bare or in single quotes with backslash escapes.
  std::string masked(connection);
  for (std::size_t at = masked.find("password"); at != std::string::npos;
       at = masked.find("password", at + 1)) {
    if (at > 0 && !std::isspace(static_cast<unsigned char>(masked[at - 1]))) continue;
    std::size_t begin = at + 8;
    while (begin < masked.size() && std::isspace(static_cast<unsigned char>(masked[begin]))) {
      ++begin;
    }
    if (begin >= masked.size() || masked[begin] != '=') continue;
    ++begin;
    while (begin < masked.size() && std::isspace(static_cast<unsigned char>(masked[begin]))) {
      ++begin;
    }
    std::size_t end = begin;
    if (end < masked.size() && masked[end] == '\'') {
      // A backslash skips the character after it, so in 'a\'b' the middle quote does not end the
      // value.
      for (++end; end < masked.size() && masked[end] != '\''; ++end) {
        if (masked[end] == '\\') ++end;
      }
      // Takes in the closing quote. A value left open, or ending in a backslash, can carry end
      // past the text, hence the limit.
      end = std::min(end + 1, masked.size());
    } else {
      while (end < masked.size() && !std::isspace(static_cast<unsigned char>(masked[end]))) ++end;
    }
    masked.replace(begin, end - begin, kMaskedPassword);
  }
  return masked;
}

}  // namespace nimbrel::receiver
