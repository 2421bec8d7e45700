#pragma once

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "agent/options.h"
#include "base/environment.h"
#include "base/random_source.h"
#include "check_report.h"
#include "metadata/collect_metadata.h"
#include "metadata/metadata_endpoint.h"

namespace nimbrel::check {

// Where the check reaches its peers. The metadata address defaults to the real one; the outside
// world has no default: main gives the machine's own, and tests point the metadata address at a
// loopback fake and give their own environment.
struct CheckSettings {
  Environment environment;  // as the agent reads it
  std::string metadataAddress{kMetadataBaseAddress};
  RandomSource random;
  WallClock clock;  // the report's time stamps
  MetadataServiceFactory newMetadataService;
  ProviderDetector detectProvider;
  // -timeout: no single network wait lasts longer; the agent's own limits still apply below it.
  std::optional<std::chrono::milliseconds> timeout;
  bool send = false;  // -send
};

// Runs every step once, in order, with the agent's own code: options, proxy choice, provider,
// collection, the dial, the report. Nothing is written to the server unless `settings.send`.
CheckReport runCheck(const Options& opts, const CheckSettings& settings);

// The whole program: parses the command line (the agent's options and -json, -send, -timeout),
// runs the check and prints it to `out`; usage and option errors go to `err`. Returns the exit
// status: 0 when the agent would report from this machine, 1 when it would not, 2 on an option
// error. `terminal` says whether `out` is one (colour, unless NO_COLOR is set).
int checkMain(const std::vector<std::string>& args, CheckSettings settings, std::FILE* out,
              std::FILE* err, bool terminal);

// The usage text of nimbrel-check.
std::string checkUsage(std::string_view program);

}  // namespace nimbrel::check
