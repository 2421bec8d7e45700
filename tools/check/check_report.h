#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nimbrel::check {

// How one step went. A warning does not keep the agent from reporting; a failure does.
enum class Outcome { kOK, kWarn, kFail, kSkip };

// One fact a step found, as "key: value". Keys are unique within a step; JSON uses them as is.
struct Detail {
  std::string key;
  std::string value;
};

// One step of the check, printed as one line with its details under it.
struct Step {
  explicit Step(std::string stepName) : name(std::move(stepName)) {}

  std::string name;  // "options", "proxy", "provider", "metadata", "server", "report"
  Outcome outcome = Outcome::kOK;
  std::chrono::milliseconds took{0};
  std::string summary;
  std::vector<Detail> details;
  std::string reason;  // why it warned or failed
  std::string hint;    // what to do about it
};

struct CheckReport {
  std::vector<Step> steps;
  // The record was collected and the server accepted the upgrade (with -send: and the report went
  // out).
  bool wouldReport = false;
  std::string reportJSON;  // the report the agent would send; empty when collection failed
  bool sent = false;       // -send: the report went to the server
};

// Plain aligned text, one line per step and its details indented under it. Every value from
// outside is escaped so that no control character reaches the terminal; colour only when
// `colour`. A reason in the agent's own Chinese words is followed by what they mean in English
// ("meaning"), in the JSON document as well.
std::string renderText(const CheckReport& report, bool colour);

// One JSON document with every step.
std::string renderJSON(const CheckReport& report);

// `text` as it may be printed: escaped as a log line escapes it, so that it can neither forge a
// line nor drive the terminal; ordinary text stays as it is.
std::string printable(std::string_view text);

const char* outcomeName(Outcome outcome);

}  // namespace nimbrel::check
