#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace nimbrel::receiver {

// One row of CSV (RFC 4180): fields separated by commas, a field that holds a comma, a quote or a
// line end quoted with its quotes doubled, the row ended by CRLF. A text field a spreadsheet
// would run as a formula (starting with '=', '+', '-', '@', a tab or a carriage return) is made
// inert by a leading apostrophe: values come from reports, and an agent must not be able to make
// an operator's spreadsheet compute or fetch anything.
void appendCSVRow(std::string& out, std::initializer_list<std::string_view> fields);

}  // namespace nimbrel::receiver
