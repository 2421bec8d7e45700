// The command-line parser on arbitrary arguments: the input split at NUL bytes, the first piece
// being the invocation name. Usage and error text go to /dev/null. The parser either lets the
// agent run or ends it with status 0 (help) or 2 (an option error), and the provider is always
// one of the four names.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "agent/options.h"
#include "fuzz_support.h"

using nimbrel::fuzz::check;

namespace {

std::FILE* discard() {
  static std::FILE* const sink = std::fopen("/dev/null", "w");
  return sink;
}

bool isKnownProvider(std::string_view name) {
  return name == "aws" || name == "linode" || name == "digitalocean" || name == "unknown";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::FILE* const sink = discard();
  check(sink != nullptr, "/dev/null opens");
  std::vector<std::string> args;
  for (const std::string_view piece :
       nimbrel::fuzz::splitAt(nimbrel::fuzz::asText(data, size), '\0')) {
    args.emplace_back(piece);
  }

  const nimbrel::ParsedCommandLine parsed = nimbrel::parseOptions(args, sink);
  check(!parsed.exitStatus || *parsed.exitStatus == 0 || *parsed.exitStatus == 2,
        "the exit status is absent, 0 or 2");
  const std::string_view name = nimbrel::cloudProviderName(parsed.options.Provider);
  check(isKnownProvider(name), "the provider is one of the four names", name);
  check(nimbrel::parseCloudProvider(name) == parsed.options.Provider,
        "a provider's name parses back to it", name);
  return 0;
}
