#include "metadata/digitalocean_metadata_service.h"

namespace nimbrel {

DigitalOceanMetadataService::DigitalOceanMetadataService(const MetadataEndpoint& endpoint,
                                                         const Environment& environment)
    : BaseMetadataService(endpoint, environment) {}

Result<std::string> DigitalOceanMetadataService::getMetadata(std::string_view path) {
  return valueOf(httpClient.get(urlFor("/metadata/v1/" + std::string(path))));
}

Result<std::string> DigitalOceanMetadataService::GetInstanceID() {
  return getMetadata("id");
}

Result<std::string> DigitalOceanMetadataService::GetInstanceType() {
  return Error{std::string(kDigitalOceanNoInstanceType), ErrorKind::kOther};
}

Result<std::string> DigitalOceanMetadataService::GetRegion() {
  return getMetadata("region");
}

Result<std::string> DigitalOceanMetadataService::GetPublicIP() {
  return getMetadata("interfaces/public/0/ipv4/address");
}

}  // namespace nimbrel
