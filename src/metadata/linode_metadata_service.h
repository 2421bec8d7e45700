#pragma once

#include <string>
#include <string_view>

#include "metadata/base_metadata_service.h"

namespace nimbrel {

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
