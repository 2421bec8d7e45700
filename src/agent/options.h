#pragma once

#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "metadata/cloud_provider.h"
#include "metadata/report_request.h"

namespace nimbrel {

// The parsed command line, created once and then only read. An empty text means the option was
// not given.
struct Options {
  std::string WSURL;                                 // -url
  std::string UserID;                                // -uid
  std::string AccountID;                             // -aid
  std::string InstanceID;                            // -id
  std::string InstanceType;                          // -type
  std::string Region;                                // -region
  std::string IPv4;                                  // -ip
  CloudProvider Provider = CloudProvider::kUnknown;  // -provider, parsed by parseCloudProvider
};

// What parsing the command line decided: run with the options, or end the process now with
// `exitStatus` after the usage (and any error line) has been written.
struct ParsedCommandLine {
  Options options;
  std::optional<int> exitStatus;
  // The values of the extra options given, by name (see parseOptionsWith); a switch that is on
  // reads "true". Always empty for the agent's own command line.
  std::map<std::string, std::string> extras;
};

// An option that another program adds to the agent's own (nimbrel-check's -json, -send and
// -timeout). It follows the same grammar, so the agent's command line can be pasted in unchanged.
struct ExtraOption {
  std::string_view name;
  bool isSwitch;  // on or off, like -help; otherwise it takes a text value
  std::string_view help;
};

// Parses `args` (args[0] is the invocation name). On -h, -help or an option error writes the
// error line and the usage text to `err` and sets the exit status (0 for help, 2 for an error).
ParsedCommandLine parseOptions(const std::vector<std::string>& args, std::FILE* err = stderr);

// The agent's options and `extras` parsed by the agent's grammar. On -h, -help or an option error
// writes the error line and `usageFor(program)` to `err` and sets the exit status (0 or 2).
ParsedCommandLine parseOptionsWith(const std::vector<std::string>& args,
                                   std::span<const ExtraOption> extras,
                                   const std::function<std::string(std::string_view)>& usageFor,
                                   std::FILE* err = stderr);

// The option listing of the usage: the agent's options and `extras`, sorted by name.
std::string optionListing(std::span<const ExtraOption> extras = {});

// The usage text, with `program` as the invocation name.
std::string usageText(std::string_view program);

// Writes the usage text straight to `err`, not through the log.
void usage(std::string_view program, std::FILE* err = stderr);

// What every report of the run asks of the metadata layer: the options without the server URL.
ReportRequest reportRequestOf(const Options& opts);

}  // namespace nimbrel
