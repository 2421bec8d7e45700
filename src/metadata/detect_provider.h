#pragma once

#include <functional>

#include "base/environment.h"
#include "metadata/cloud_provider.h"
#include "metadata/metadata_endpoint.h"

namespace nimbrel {

// Probes DigitalOcean, AWS and Linode in this order with one plain GET each and a fresh HTTP client
// whose per-request time-out is `endpoint.probeTimeout` and whose proxy comes from `environment`;
// the first status 200 decides. Never fails: kUnknown when no probe is answered with 200.
CloudProvider detectProvider(const MetadataEndpoint& endpoint, const Environment& environment);

// Finds the provider of a report that names none. The real one is detectProvider.
using ProviderDetector =
    std::function<CloudProvider(const MetadataEndpoint& endpoint, const Environment& environment)>;

}  // namespace nimbrel
