#pragma once

#include <string>
#include <string_view>

#include "metadata/base_metadata_service.h"

namespace nimbrel {

// The AWS instance-metadata client. It asks for a session token first and sends it with every
// metadata GET; where the service grants none it falls back to GETs without a token, trying for
// a token again before each of them.
class AWSMetadataService : public BaseMetadataService {
 public:
  AWSMetadataService(const MetadataEndpoint& endpoint, const Environment& environment);

  Result<std::string> GetInstanceID() override;
  Result<std::string> GetInstanceType() override;
  // Never holds an error: the empty text when the service gives no address. It keeps the
  // interface's shape because the other providers' clients do fail here.
  Result<std::string> GetPublicIP() override;
  Result<std::string> GetRegion() override;

 private:
  Status getToken();
  Result<std::string> getMetadata(std::string_view path);

  std::string token;  // empty until fetched
};

}  // namespace nimbrel
