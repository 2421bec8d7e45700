/*
 * Fills gaps in scripted answers and makes results independent of the address the fake happened to
 * get.
 */
#include "support/metadata_client_harness.h"

namespace nimbrel::testing {

Scripts withDefaults(Scripts scripts, const Scripts& defaults) {
  for (const auto& [path, answers] : defaults) scripts.try_emplace(path, answers);
  return scripts;
}

std::vector<std::string> withBaseWritten(std::vector<std::string> results,
                                         const std::string& base) {
  for (std::string& result : results) {
    std::size_t at = result.find(base);
    while (at != std::string::npos) {
      result.replace(at, base.size(), "{base}");
      // Resumes after the six characters of "{base}", so the inserted text is not searched again.
      at = result.find(base, at + 6);
    }
  }
  return results;
}

}  // namespace nimbrel::testing
