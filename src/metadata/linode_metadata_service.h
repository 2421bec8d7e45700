#pragma once

#include <string>
#include <string_view>

#include "metadata/base_metadata_service.h"

namespace nimbrel {

// The client's error texts; a lower error follows a prefix after ": ".
inline constexpr std::string_view kLinodeTokenFailedPrefix = "获取token失败";
inline constexpr std::string_view kLinodeTokenRenewalFailedPrefix = "重新获取token失败";
inline constexpr std::string_view kLinodeInstanceFailedPrefix = "获取实例信息失败";
inline constexpr std::string_view kLinodeNetworkFailedPrefix = "获取网络信息失败";
// Followed by the document as it came.
inline constexpr std::string_view kLinodeNoInstanceIDPrefix = "无法解析实例ID，原始数据";
inline constexpr std::string_view kLinodeNoInstanceType = "无法解析实例类型";
inline constexpr std::string_view kLinodeNoRegion = "无法解析区域";
inline constexpr std::string_view kLinodeNoPublicIP = "无法获取公网IP";

// The Linode metadata client. Every request carries a token, fetched on first use and renewed
// once when the service refuses it with 401; the values are lines "key: value" of the "instance"
// and "network" documents.
class LinodeMetadataService : public BaseMetadataService {
 public:
  LinodeMetadataService(const MetadataEndpoint& endpoint, const Environment& environment);

  Result<std::string> GetInstanceID() override;
  Result<std::string> GetInstanceType() override;
  Result<std::string> GetPublicIP() override;
  Result<std::string> GetRegion() override;

 private:
  Status getToken();
  Result<std::string> getMetadata(std::string_view path);
  Result<HttpResponse> getWithToken(const std::string& url);

  std::string token;  // empty until fetched, cleared when the service refuses it
};

}  // namespace nimbrel
