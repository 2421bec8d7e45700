#pragma once

#include <string>
#include <string_view>

#include "metadata/base_metadata_service.h"

namespace nimbrel {

// The error of every request for the instance type.
inline constexpr std::string_view kDigitalOceanNoInstanceType =
    "DigitalOcean 元数据 API 不支持获取实例类型，请使用 -type 参数指定";

// The DigitalOcean metadata client: one plain GET per value, no token. The service offers no
// instance type.
class DigitalOceanMetadataService : public BaseMetadataService {
 public:
  DigitalOceanMetadataService(const MetadataEndpoint& endpoint, const Environment& environment);

  Result<std::string> GetInstanceID() override;
  Result<std::string> GetInstanceType() override;  // always an error, without a request
  Result<std::string> GetPublicIP() override;
  Result<std::string> GetRegion() override;

 private:
  Result<std::string> getMetadata(std::string_view path);
};

}  // namespace nimbrel
