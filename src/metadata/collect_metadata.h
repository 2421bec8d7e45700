#pragma once

#include "agent/options.h"
#include "metadata/instance_metadata.h"
#include "metadata/metadata_service.h"
#include "platform/result.h"

namespace nimbrel {

// Builds the record for one report from the options and, where they leave values open, from the
// provider's metadata service (detected first when none was named).
Result<InstanceMetadata> collectMetadata(const Options& opts,
                                         const MetadataEndpoint& endpoint = {});

}  // namespace nimbrel
