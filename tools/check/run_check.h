#pragma once

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "agent/agent_settings.h"
#include "agent/options.h"
#include "check_report.h"

namespace nimbrel::check {

// How long -send waits, after its report, for the server to refuse it. A receiver that refuses a
// report closes the connection as soon as it has read it: a round trip and the store's check.
// Two seconds cover a distant server without making a healthy check slow.
inline constexpr std::chrono::milliseconds kServerAnswerWait{2000};

// What only the check is told, beside the agent's own options.
struct CheckFlags {
  // -timeout: no single network wait lasts longer; the agent's own limits still apply below it.
  std::optional<std::chrono::milliseconds> timeout;
  bool send = false;  // -send
  // After a sent report: how long silence counts as acceptance (lowered to -timeout too).
  std::chrono::milliseconds answerWait = kServerAnswerWait;
};

// Runs the agent's own connection attempt once, with `agent`'s settings and outside world, and
// explains each step: options, proxy choice, provider, collection, the dial, the report. Nothing
// is written to the server unless `flags.send`.
CheckReport runCheck(const Options& opts, const AgentSettings& agent, const CheckFlags& flags);

// The whole program: parses the command line (the agent's options and -json, -send, -timeout),
// runs the check and prints it to `out`; usage and option errors go to `err`. Returns the exit
// status: 0 when the agent would report from this machine, 1 when it would not, 2 on an option
// error. `terminal` says whether `out` is one (colour, unless NO_COLOR is set).
int checkMain(const std::vector<std::string>& args, const AgentSettings& agent, std::FILE* out,
              std::FILE* err, bool terminal);

// The usage text of nimbrel-check.
std::string checkUsage(std::string_view program);

}  // namespace nimbrel::check
