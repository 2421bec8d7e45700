#include "metadata/cloud_provider.h"

#include "base/text.h"

namespace nimbrel {

std::string_view cloudProviderName(CloudProvider provider) {
  switch (provider) {
    case CloudProvider::kAWS:
      return "aws";
    case CloudProvider::kLinode:
      return "linode";
    case CloudProvider::kDigitalOcean:
      return "digitalocean";
    case CloudProvider::kUnknown:
      break;
  }
  return "unknown";
}

CloudProvider parseCloudProvider(std::string_view text) {
  for (const CloudProvider known :
       {CloudProvider::kAWS, CloudProvider::kLinode, CloudProvider::kDigitalOcean}) {
    if (equalsAfterLowerCasing(text, cloudProviderName(known))) return known;
  }
  return CloudProvider::kUnknown;
}

}  // namespace nimbrel
