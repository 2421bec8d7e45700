#pragma once

#include <functional>

#include "metadata/instance_metadata.h"
#include "metadata/metadata_endpoint.h"
#include "metadata/report_request.h"
#include "platform/result.h"
#include "platform/timestamp.h"

namespace nimbrel {

// Reads the wall clock. Passed in rather than read inside, so that a test gives the report's time
// stamps and checks them exactly.
using WallClock = std::function<SystemTime()>;

// The system's wall clock.
WallClock systemWallClock();

// Builds one report from scratch: the record, filled from the request and, where it leaves values
// open, from the provider's metadata service (detected first when none was named), and its JSON.
// Both time stamps are read from `clock`, report time first. Only a missing provider without a
// given instance ID, or an instance ID the service cannot give, fails the report.
Result<Report> collectMetadata(const ReportRequest& request, const WallClock& clock,
                               const MetadataEndpoint& endpoint = {});

}  // namespace nimbrel
