#include "metadata/metadata_service.h"

#include "metadata/aws_metadata_service.h"
#include "metadata/digitalocean_metadata_service.h"
#include "metadata/linode_metadata_service.h"

namespace nimbrel {

std::unique_ptr<MetadataService> NewMetadataService(CloudProvider provider,
                                                    const MetadataEndpoint& endpoint,
                                                    const Environment& environment) {
  switch (provider) {
    case CloudProvider::kAWS:
      return std::make_unique<AWSMetadataService>(endpoint, environment);
    case CloudProvider::kLinode:
      return std::make_unique<LinodeMetadataService>(endpoint, environment);
    case CloudProvider::kDigitalOcean:
      return std::make_unique<DigitalOceanMetadataService>(endpoint, environment);
    case CloudProvider::kUnknown:
      break;
  }
  return nullptr;
}

}  // namespace nimbrel
