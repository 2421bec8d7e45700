#pragma once

#include <string_view>

#include "base/clock.h"
#include "base/result.h"
#include "metadata/detect_provider.h"
#include "metadata/metadata_endpoint.h"
#include "metadata/metadata_service.h"
#include "metadata/report_request.h"
#include "report/instance_metadata.h"

namespace nimbrel {

// Builds one report from scratch: the record, filled from the request and, where it leaves values
// open, from the provider's metadata service (detected first when none was named), and its JSON.
// Both time stamps are read from `clock`, report time first; the proxy variables of every request
// from `environment`. Only a missing provider without a given instance ID, or an instance ID the
// service cannot give, fails the report. The provider is found by `detect` when the request names
// none, and its client comes from `newService`.
Result<Report> collectMetadata(const ReportRequest& request, const WallClock& clock,
                               const Environment& environment, const MetadataEndpoint& endpoint,
                               const MetadataServiceFactory& newService,
                               const ProviderDetector& detect);

// The start of the error of a report whose instance ID the service could not give; the service's
// error follows.
inline constexpr std::string_view kInstanceIDFailedPrefix = "获取实例ID失败";
// The error of a report with neither a provider nor a given instance ID.
inline constexpr std::string_view kProviderUnknownError =
    "无法检测云服务商，请通过-provider参数指定";
// The log line of a report with no provider that goes on with the given instance ID.
inline constexpr std::string_view kProviderUnknownFallbackLine = "无法检测云服务商，使用命令行参数";

}  // namespace nimbrel
