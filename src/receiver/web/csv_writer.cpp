#include "receiver/web/csv_writer.h"

namespace nimbrel::receiver {
namespace {

bool runsAsFormula(std::string_view field) {
  if (field.empty()) return false;
  const char first = field.front();
  return first == '=' || first == '+' || first == '-' || first == '@' || first == '\t' ||
         first == '\r';
}

bool digitsOnly(std::string_view field) {
  for (const char c : field) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

void appendCSVRow(std::string& out, std::initializer_list<std::string_view> fields) {
  bool first = true;
  for (const std::string_view field : fields) {
    if (!first) out += ',';
    first = false;
    // The receiver's own numbers (never negative) are the only fields that are digits alone and
    // may be written bare; every other field is checked.
    if (digitsOnly(field)) {
      out += field;
      continue;
    }
    const bool formula = runsAsFormula(field);
    const bool quoted = formula || field.find_first_of(",\"\r\n") != std::string_view::npos;
    if (quoted) out += '"';
    if (formula) out += '\'';
    for (const char c : field) {
      if (c == '"') out += '"';
      out += c;
    }
    if (quoted) out += '"';
  }
  out += "\r\n";
}

}  // namespace nimbrel::receiver
