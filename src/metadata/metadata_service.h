#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "platform/environment.h"
#include "platform/result.h"

namespace nimbrel {

// A provider name. Exactly four values occur.
using CloudProvider = std::string;
inline constexpr std::string_view kProviderAWS = "aws";
inline constexpr std::string_view kProviderLinode = "linode";
inline constexpr std::string_view kProviderDigitalOcean = "digitalocean";
inline constexpr std::string_view kProviderUnknown = "unknown";

// The link-local address at which AWS, Linode and DigitalOcean all serve instance metadata over
// plain HTTP on port 80.
inline constexpr std::string_view kMetadataBaseAddress = "169.254.169.254";

// Where and how the metadata clients and the detection reach the metadata service. Every field has
// the production value as its default; tests point `baseAddress` at a loopback fake
// ("127.0.0.1:PORT") and inject the environment that the proxy selection reads.
struct MetadataEndpoint {
  std::string baseAddress{kMetadataBaseAddress};
  std::chrono::milliseconds clientTimeout{5000};
  std::chrono::milliseconds probeTimeout{2000};
  Environment environment = processEnvironment();
};

// A provider's metadata client. One is created for every report, so a token it fetches is shared
// only by the calls of that report.
class MetadataService {
 public:
  virtual ~MetadataService() = default;
  virtual Result<std::string> GetInstanceID() = 0;
  virtual Result<std::string> GetInstanceType() = 0;
  virtual Result<std::string> GetPublicIP() = 0;
  virtual Result<std::string> GetRegion() = 0;
};

// A new client for "aws", "linode" or "digitalocean", each with a new HTTP client whose overall
// request time-out is `endpoint.clientTimeout`; nullptr for a provider without a client.
std::unique_ptr<MetadataService> NewMetadataService(std::string_view provider,
                                                    const MetadataEndpoint& endpoint = {});

}  // namespace nimbrel
