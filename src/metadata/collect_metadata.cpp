#include "metadata/collect_metadata.h"

#include <chrono>

#include "metadata/detect_provider.h"
#include "platform/log_text.h"
#include "platform/logger.h"
#include "platform/timestamp.h"

namespace nimbrel {
namespace {

void copyIdentityOptions(const Options& opts, InstanceMetadata& record) {
  record.InstanceID = opts.InstanceID;
  record.InstanceType = opts.InstanceType;
  record.Region = opts.Region;
  record.IPv4 = opts.IPv4;
}

// The option when given, else the service's value; a failure of the service leaves it empty.
void fill(std::string& field, const std::string& option,
          Result<std::string> (MetadataService::*getter)(), MetadataService& service) {
  if (!option.empty()) {
    field = option;
    return;
  }
  Result<std::string> value = (service.*getter)();
  if (value.ok()) field = std::move(value).value();
}

}  // namespace

Result<InstanceMetadata> collectMetadata(const Options& opts, const MetadataEndpoint& endpoint) {
  InstanceMetadata record;
  record.ReportTime = formatRFC3339Local(std::chrono::system_clock::now());
  record.LaunchTime = formatRFC3339Local(std::chrono::system_clock::now());
  record.UserID = opts.UserID;
  record.AccountID = opts.AccountID;

  if (!opts.InstanceID.empty() && !opts.InstanceType.empty() && !opts.Region.empty()) {
    copyIdentityOptions(opts, record);
    logLine("使用命令行参数: ID={}, Type={}, Region={}", escapeForLog(record.InstanceID),
            escapeForLog(record.InstanceType), escapeForLog(record.Region));
    return record;
  }

  CloudProvider provider = opts.Provider;
  if (provider == kProviderUnknown) provider = detectProvider(endpoint);
  if (provider == kProviderUnknown) {
    if (opts.InstanceID.empty()) return Error{"无法检测云服务商，请通过-provider参数指定"};
    copyIdentityOptions(opts, record);
    logLine("无法检测云服务商，使用命令行参数");
    return record;
  }

  std::unique_ptr<MetadataService> service = NewMetadataService(provider, endpoint);
  if (!service) return Error{"不支持的云服务商: " + provider};

  if (!opts.InstanceID.empty()) {
    record.InstanceID = opts.InstanceID;
  } else {
    auto id = service->GetInstanceID();
    if (!id.ok()) return Error{"获取实例ID失败: " + id.error().message};
    record.InstanceID = std::move(id).value();
  }
  fill(record.InstanceType, opts.InstanceType, &MetadataService::GetInstanceType, *service);
  fill(record.Region, opts.Region, &MetadataService::GetRegion, *service);
  fill(record.IPv4, opts.IPv4, &MetadataService::GetPublicIP, *service);
  return record;
}

}  // namespace nimbrel
