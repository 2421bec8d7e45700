/*
 * Turns an InstanceMetadata into the JSON text of a report. encodeReportJSON walks kReportFields
 * for the keys and their order, reads each value through the member pointer and has
 * appendJSONString quote and escape it straight into the growing string.
 */
#include "report/instance_metadata.h"

#include <fmt/format.h>

#include "base/text.h"
#include "report/report_fields.h"

namespace nimbrel {

void appendJSONString(std::string& out, std::string_view value) {
  out += '"';
  std::size_t position = 0;
  while (position < value.size()) {
    std::size_t length = 0;
    const char32_t c = decodeUTF8(value.substr(position), length);
    const std::string_view sequence = value.substr(position, length);
    // Advances before the switch, whose continue statements go straight to the next round; moved
    // below it, an escaped character would be decoded again forever.
    position += length;
    switch (c) {
      case U'"':
        out += "\\\"";
        continue;
      case U'\\':
        out += "\\\\";
        continue;
      case U'\b':
        out += "\\b";
        continue;
      case U'\t':
        out += "\\t";
        continue;
      case U'\n':
        out += "\\n";
        continue;
      case U'\f':
        out += "\\f";
        continue;
      case U'\r':
        out += "\\r";
        continue;
      // Safe to embed in HTML and in JavaScript source.
      case U'<':
        out += "\\u003c";
        continue;
      case U'>':
        out += "\\u003e";
        continue;
      case U'&':
        out += "\\u0026";
        continue;
      case 0x2028:
        out += "\\u2028";
        continue;
      case 0x2029:
        out += "\\u2029";
        continue;
      default:
        break;
    }
    if (c == kInvalidUTF8) {
      out += "\\ufffd";  // decoding resumes at the next byte
    } else if (c < 0x20) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
    } else {
      out += sequence;
    }
  }
  out += '"';
}

std::string encodeReportJSON(const InstanceMetadata& record) {
  std::string json = "{";
  for (const ReportField& field : kReportFields) {
    // Anything longer than the opening brace means a field is already written, so the first gets
    // no comma.
    if (json.size() > 1) json += ',';
    json += '"';
    json += field.name;
    json += "\":";
    appendJSONString(json, record.*field.member);
  }
  json += '}';
  return json;
}

}  // namespace nimbrel
