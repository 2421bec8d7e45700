#pragma once

#include <string_view>

namespace nimbrel {

// Which provider hosts the instance. kUnknown means none was named or detected: it sends the
// collection into detection, and it has no metadata client.
enum class CloudProvider { kUnknown, kAWS, kLinode, kDigitalOcean };

// "aws", "linode", "digitalocean" or "unknown": the provider's name as the user writes it.
std::string_view cloudProviderName(CloudProvider provider);

// The provider whose name `text` lower-cases to (Unicode simple lower-casing, no trimming: " aws"
// names none); kUnknown for anything else, the empty text included.
CloudProvider parseCloudProvider(std::string_view text);

}  // namespace nimbrel
