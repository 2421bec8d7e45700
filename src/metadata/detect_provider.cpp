#include "metadata/detect_provider.h"

#include <array>
#include <string_view>
#include <utility>

#include "net/http/http_client.h"

namespace nimbrel {

CloudProvider detectProvider(const MetadataEndpoint& endpoint, const Environment& environment) {
  // One client for the three probes, dropped afterwards. Only the status counts, so no body is
  // awaited; the probes carry no token and no header of their own.
  CloudProvider probing = CloudProvider::kUnknown;
  HttpObserver tellProbe;
  if (endpoint.observer.probe) {
    tellProbe = [&](const HttpExchangeRecord& record) { endpoint.observer.probe(probing, record); };
  }
  HttpClient probe(endpoint.probeTimeout, environment, tellProbe);
  static constexpr std::array<std::pair<std::string_view, CloudProvider>, 3> kProbes = {{
      {"/metadata/v1/id", CloudProvider::kDigitalOcean},
      {"/latest/meta-data/", CloudProvider::kAWS},
      {"/v1/instance", CloudProvider::kLinode},
  }};
  for (const auto& [path, provider] : kProbes) {
    probing = provider;
    const Result<HttpResponse> response =
        probe.get("http://" + endpoint.baseAddress + std::string(path), {}, BodyHandling::kSkip);
    if (response.ok() && response.value().status == 200) return provider;
  }
  return CloudProvider::kUnknown;
}

}  // namespace nimbrel
