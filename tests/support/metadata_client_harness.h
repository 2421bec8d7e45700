#pragma once

#include <map>
#include <string>
#include <vector>

#include "support/fake_metadata_server.h"

namespace nimbrel::testing {

// The scripted answers of a fake metadata service, by path.
using Scripts = std::map<std::string, std::vector<FakeResponse>>;

// `scripts` with every path of `defaults` that it does not script itself.
Scripts withDefaults(Scripts scripts, const Scripts& defaults);

// `results` with every occurrence of `base` written as "{base}".
std::vector<std::string> withBaseWritten(std::vector<std::string> results, const std::string& base);

// What one provider client did for one report against a fake that served the scripts.
struct ClientRun {
  // The four values in the order a report asks for them (ID, type, region, address), each as the
  // value or as "error: " + the message, the fake's URL written as "{base}".
  std::vector<std::string> results;
  std::vector<RecordedRequest> requests;  // what the fake received, in order
};

// Starts a fake serving `scripts`, builds a new client of type `Service` on it and asks it for the
// four values, even past a failure.
template <typename Service>
ClientRun runClient(const Scripts& scripts) {
  FakeMetadataServer fake;
  for (const auto& [path, answers] : scripts) fake.script(path, answers);
  std::vector<std::string> results;
  {
    Service service(fake.endpoint(), environmentOf({}));
    results = askInReportOrder(service);
  }
  return ClientRun{withBaseWritten(std::move(results), "http://" + fake.baseAddress()),
                   fake.requests()};
}

}  // namespace nimbrel::testing
