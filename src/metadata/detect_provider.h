#pragma once

#include "metadata/cloud_provider.h"
#include "metadata/metadata_endpoint.h"

namespace nimbrel {

// Probes DigitalOcean, AWS and Linode in this order with one plain GET each and a fresh HTTP client
// whose per-request time-out is `endpoint.probeTimeout`; the first status 200 decides. Never fails:
// kUnknown when no probe is answered with 200.
CloudProvider detectProvider(const MetadataEndpoint& endpoint = {});

}  // namespace nimbrel
