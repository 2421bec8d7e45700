#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/environment.h"
#include "base/result.h"
#include "metadata/cloud_provider.h"
#include "metadata/metadata_endpoint.h"

namespace nimbrel {

// A provider's metadata client. One is created for every report, so a token it fetches is shared
// only by the calls of that report. Every operation may fail (the AWS client's GetPublicIP is the
// one exception: it answers the empty text instead), so each returns a value or an error.
class MetadataService {
 public:
  virtual ~MetadataService() = default;
  virtual Result<std::string> GetInstanceID() = 0;
  virtual Result<std::string> GetInstanceType() = 0;
  virtual Result<std::string> GetPublicIP() = 0;
  virtual Result<std::string> GetRegion() = 0;
};

// A new client for AWS, Linode or DigitalOcean, each with a new HTTP client whose overall request
// time-out is `endpoint.clientTimeout` and whose proxy comes from `environment`. kUnknown has no
// client (nullptr): it is resolved by detection, or ends the collection, before a client is asked
// for.
std::unique_ptr<MetadataService> NewMetadataService(CloudProvider provider,
                                                    const MetadataEndpoint& endpoint,
                                                    const Environment& environment);

// Makes the client of a known provider for one report. The real one is NewMetadataService; a test
// gives clients that answer from a script, so that what is built on the collection runs without a
// socket.
using MetadataServiceFactory = std::function<std::unique_ptr<MetadataService>(
    CloudProvider, const MetadataEndpoint&, const Environment&)>;

}  // namespace nimbrel
