/*
 * Renders a finished CheckReport as terminal text or as one JSON document, walking the steps in
 * their stored order. In the text, summaries, detail values, reasons and hints go through
 * printable; in the JSON, appendJSONString writes the strings. Both add a meaning only where
 * englishGloss has one for the reason. The verdict comes from wouldReport alone and is not worked
 * out from the outcomes of the steps.
 */
#include "check_report.h"

#include <fmt/format.h>

#include "base/log_text.h"
#include "error_gloss.h"
#include "report/instance_metadata.h"

namespace nimbrel::check {
namespace {

constexpr std::string_view kReset = "\x1b[0m";

std::string_view colourOf(Outcome outcome) {
  switch (outcome) {
    case Outcome::kOK:
      return "\x1b[32m";
    case Outcome::kWarn:
      return "\x1b[33m";
    case Outcome::kFail:
      return "\x1b[1;31m";
    case Outcome::kSkip:
      return "\x1b[2m";
  }
  return "";
}

std::string label(Outcome outcome, bool colour) {
  // Padded before the colour is added: "ok" becomes four columns wide, whereas escape codes inside
  // the field would count towards its width and upset the alignment.
  std::string text = fmt::format("{:<4}", outcomeName(outcome));
  if (!colour) return text;
  return std::string(colourOf(outcome)) + text + std::string(kReset);
}

// Works on its own copy, so the report keeps the key that the JSON needs: "c_ares" is shown as "c
// ares".
std::string keyLabel(std::string key) {
  for (char& c : key) {
    if (c == '_') c = ' ';
  }
  return key;
}

void appendMember(std::string& json, std::string_view key, std::string_view value) {
  // Needs a non-empty json, since back() on an empty string is undefined. Only a member right
  // after '{' goes without a comma; after the '}' that ends the details, the next member gets one.
  if (json.back() != '{') json += ',';
  appendJSONString(json, key);
  json += ':';
  appendJSONString(json, value);
}

}  // namespace

const char* outcomeName(Outcome outcome) {
  switch (outcome) {
    case Outcome::kOK:
      return "ok";
    case Outcome::kWarn:
      return "warn";
    case Outcome::kFail:
      return "fail";
    case Outcome::kSkip:
      return "skip";
  }
  return "";
}

std::string printable(std::string_view text) {
  return escapeForLog(text);
}

std::string renderText(const CheckReport& report, bool colour) {
  std::string text;
  for (const Step& step : report.steps) {
    text += fmt::format("{}  {:<9} {:>6} ms  {}\n", label(step.outcome, colour), step.name,
                        step.took.count(), printable(step.summary));
    for (const Detail& detail : step.details) {
      text += fmt::format("      {:<18} {}\n", keyLabel(detail.key), printable(detail.value));
    }
    if (!step.reason.empty())
      text += fmt::format("      {:<18} {}\n", "reason", printable(step.reason));
    if (const std::string meaning = englishGloss(step.reason); !meaning.empty())
      text += fmt::format("      {:<18} {}\n", "meaning", meaning);
    if (!step.hint.empty()) text += fmt::format("      {:<18} {}\n", "hint", printable(step.hint));
  }
  text += '\n';
  if (report.wouldReport) {
    text += report.sent ? "The agent would report from this machine; one report was sent and the "
                          "server did not refuse it.\n"
                        : "The agent would report from this machine.\n";
    return text;
  }
  text += "The agent would stay silent on this machine";
  // Only the first failed step is named. When none failed, the sentence simply ends with the full
  // stop below.
  for (const Step& step : report.steps) {
    if (step.outcome == Outcome::kFail) {
      text += fmt::format(": {} failed: {}", step.name, printable(step.reason));
      if (const std::string meaning = englishGloss(step.reason); !meaning.empty())
        text += fmt::format(" ({})", meaning);
      break;
    }
  }
  text += ".\n";
  return text;
}

std::string renderJSON(const CheckReport& report) {
  std::string json = "{";
  appendMember(json, "verdict", report.wouldReport ? "reports" : "silent");
  json += fmt::format(",\"exit_status\":{},\"steps\":[", report.wouldReport ? 0 : 1);
  bool first = true;
  for (const Step& step : report.steps) {
    // appendMember sets commas between members, not between array elements, so the steps need this
    // flag.
    json += first ? "{" : ",{";
    first = false;
    appendMember(json, "step", step.name);
    appendMember(json, "outcome", outcomeName(step.outcome));
    json += fmt::format(",\"took_ms\":{}", step.took.count());
    appendMember(json, "summary", step.summary);
    json += ",\"details\":{";
    for (const Detail& detail : step.details) appendMember(json, detail.key, detail.value);
    json += '}';
    appendMember(json, "reason", step.reason);
    if (const std::string meaning = englishGloss(step.reason); !meaning.empty())
      appendMember(json, "meaning", meaning);
    appendMember(json, "hint", step.hint);
    json += '}';
  }
  // The key is written by hand because appendMember would quote the report as a string instead of
  // nesting it.
  json += "],";
  appendJSONString(json, "report");
  json += ':';
  // The report is JSON already: it goes in as it would go on the wire, an object.
  json += report.reportJSON.empty() ? "null" : report.reportJSON;
  // In the format string "{}" takes the value and "}}" prints the single brace that closes the
  // document.
  json += fmt::format(",\"sent\":{}}}\n", report.sent ? "true" : "false");
  return json;
}

}  // namespace nimbrel::check
