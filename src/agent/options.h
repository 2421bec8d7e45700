#pragma once

#include <cstdio>
#include <optional>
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
};

// Parses `args` (args[0] is the invocation name). On -h, -help or an option error writes the
// error line and the usage text to `err` and sets the exit status (0 for help, 2 for an error).
ParsedCommandLine parseOptions(const std::vector<std::string>& args, std::FILE* err = stderr);

// The usage text, with `program` as the invocation name.
std::string usageText(std::string_view program);

// Writes the usage text straight to `err`, not through the log.
void usage(std::string_view program, std::FILE* err = stderr);

// What every report of the run asks of the metadata layer: the options without the server URL.
ReportRequest reportRequestOf(const Options& opts);

}  // namespace nimbrel
