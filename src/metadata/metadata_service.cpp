#include "metadata/metadata_service.h"

#include "metadata/aws_metadata_service.h"
#include "metadata/digitalocean_metadata_service.h"
#include "metadata/linode_metadata_service.h"

namespace nimbrel {

std::unique_ptr<MetadataService> NewMetadataService(std::string_view provider,
                                                    const MetadataEndpoint& endpoint) {
  if (provider == kProviderAWS) return std::make_unique<AWSMetadataService>(endpoint);
  if (provider == kProviderLinode) return std::make_unique<LinodeMetadataService>(endpoint);
  if (provider == kProviderDigitalOcean) {
    return std::make_unique<DigitalOceanMetadataService>(endpoint);
  }
  return nullptr;
}

}  // namespace nimbrel
