#include "metadata/detect_provider.h"

#include <array>
#include <utility>

#include "platform/http_client.h"

namespace nimbrel {

CloudProvider detectProvider(const MetadataEndpoint& endpoint) {
  // One client for the three probes, dropped afterwards. Only the status counts, so no body is
  // awaited; the probes carry no token and no header of their own.
  HttpClient probe(endpoint.probeTimeout, endpoint.environment);
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kProbes = {{
      {"/metadata/v1/id", kProviderDigitalOcean},
      {"/latest/meta-data/", kProviderAWS},
      {"/v1/instance", kProviderLinode},
  }};
  for (const auto& [path, provider] : kProbes) {
    auto response =
        probe.get("http://" + endpoint.baseAddress + std::string(path), {}, BodyHandling::kSkip);
    if (response.ok() && response.value().status == 200) return CloudProvider(provider);
  }
  return CloudProvider(kProviderUnknown);
}

}  // namespace nimbrel
