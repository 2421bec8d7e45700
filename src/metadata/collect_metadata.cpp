#include "metadata/collect_metadata.h"

#include <memory>

#include "base/log_text.h"
#include "base/logger.h"
#include "metadata/detect_provider.h"
#include "metadata/metadata_service.h"

namespace nimbrel {
namespace {

void tellField(const CollectionObserver& observer, std::string_view field, ValueSource source,
               const std::string& error = {}) {
  if (observer.field) observer.field(field, source, error);
}

void tellProvider(const CollectionObserver& observer, CloudProvider provider,
                  ProviderChoice choice) {
  if (observer.provider) observer.provider(provider, choice);
}

void copyGivenIdentity(const ReportRequest& request, InstanceMetadata& record,
                       const CollectionObserver& observer) {
  record.InstanceID = request.instanceID;
  record.InstanceType = request.instanceType;
  record.Region = request.region;
  record.IPv4 = request.publicIPv4;
  // These fields count as given by option even when their text is empty, since no client is asked
  // for them.
  for (const std::string_view field : {"instance_id", "instance_type", "region", "ipv4"}) {
    tellField(observer, field, ValueSource::kOption);
  }
}

// The given value when there is one, else the service's; a failure of the service leaves the field
// empty, without a message.
void fill(std::string& field, const std::string& given,
          Result<std::string> (MetadataService::*getter)(), MetadataService& service,
          std::string_view name, const CollectionObserver& observer) {
  if (!given.empty()) {
    field = given;
    tellField(observer, name, ValueSource::kOption);
    return;
  }
  // The getter is virtual, so the call through the member pointer reaches the override of the
  // provider's own client.
  Result<std::string> value = (service.*getter)();
  if (value.ok()) {
    field = std::move(value).value();
    tellField(observer, name, ValueSource::kService);
  } else {
    tellField(observer, name, ValueSource::kServiceFailed, value.error().message);
  }
}

// The record of one report, or why there is none.
Result<InstanceMetadata> collectRecord(const ReportRequest& request, const WallClock& clock,
                                       const Environment& environment,
                                       const MetadataEndpoint& endpoint,
                                       const MetadataServiceFactory& newService,
                                       const ProviderDetector& detect) {
  InstanceMetadata record;
  record.ReportTime = formatRFC3339Local(clock());
  record.LaunchTime = formatRFC3339Local(clock());
  record.UserID = request.userID;
  record.AccountID = request.accountID;

  const CollectionObserver& observer = endpoint.observer;
  const bool identityGiven =
      !request.instanceID.empty() && !request.instanceType.empty() && !request.region.empty();
  if (identityGiven) {
    tellProvider(observer, request.provider, ProviderChoice::kCommandLine);
    copyGivenIdentity(request, record, observer);
    logLine("使用命令行参数: ID={}, Type={}, Region={}", escapeForLog(record.InstanceID),
            escapeForLog(record.InstanceType), escapeForLog(record.Region));
    return record;
  }

  CloudProvider provider = request.provider;
  const bool named = provider != CloudProvider::kUnknown;
  if (!named) provider = detect(endpoint, environment);
  if (provider == CloudProvider::kUnknown) {
    tellProvider(observer, provider, ProviderChoice::kNotDetected);
    if (request.instanceID.empty())
      return Error{std::string(kProviderUnknownError), ErrorKind::kOther};
    copyGivenIdentity(request, record, observer);
    logLine("{}", kProviderUnknownFallbackLine);
    return record;
  }
  tellProvider(observer, provider, named ? ProviderChoice::kNamed : ProviderChoice::kDetected);

  // Every known provider has a client.
  const std::unique_ptr<MetadataService> service = newService(provider, endpoint, environment);
  if (!request.instanceID.empty()) {
    record.InstanceID = request.instanceID;
    tellField(observer, "instance_id", ValueSource::kOption);
  } else {
    Result<std::string> id = service->GetInstanceID();
    if (!id.ok()) {
      tellField(observer, "instance_id", ValueSource::kServiceFailed, id.error().message);
      return wrapError(kInstanceIDFailedPrefix, id.error());
    }
    record.InstanceID = std::move(id).value();
    tellField(observer, "instance_id", ValueSource::kService);
  }
  fill(record.InstanceType, request.instanceType, &MetadataService::GetInstanceType, *service,
       "instance_type", observer);
  fill(record.Region, request.region, &MetadataService::GetRegion, *service, "region", observer);
  fill(record.IPv4, request.publicIPv4, &MetadataService::GetPublicIP, *service, "ipv4", observer);
  return record;
}

}  // namespace

Result<Report> collectMetadata(const ReportRequest& request, const WallClock& clock,
                               const Environment& environment, const MetadataEndpoint& endpoint,
                               const MetadataServiceFactory& newService,
                               const ProviderDetector& detect) {
  Result<InstanceMetadata> record =
      collectRecord(request, clock, environment, endpoint, newService, detect);
  if (!record.ok()) return record.error();
  Report report{std::move(record).value(), {}};
  report.json = encodeReportJSON(report.metadata);
  return report;
}

}  // namespace nimbrel
