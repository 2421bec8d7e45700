#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "metadata/metadata_service.h"

namespace nimbrel {

// The parsed command line, created once and then only read. An empty text means the option was
// not given.
struct Options {
  std::string WSURL;                         // -url
  std::string UserID;                        // -uid
  std::string AccountID;                     // -aid
  std::string InstanceID;                    // -id
  std::string InstanceType;                  // -type
  std::string Region;                        // -region
  std::string IPv4;                          // -ip
  CloudProvider Provider{kProviderUnknown};  // -provider, normalised; never empty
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

// "aws", "linode" or "digitalocean" when the text lower-cases (Unicode simple lower-casing, no
// trimming) to one of them; "unknown" otherwise, the empty text included.
CloudProvider normalizeProvider(std::string_view text);

}  // namespace nimbrel
