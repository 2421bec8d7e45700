#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "metadata/metadata_service.h"
#include "net/http/http_client.h"

namespace nimbrel {

// What every provider client shares: its own HTTP client, through which all of its requests go
// (so they share connections), and the service's base URL.
class BaseMetadataService : public MetadataService {
 protected:
  BaseMetadataService(const MetadataEndpoint& endpoint, const Environment& environment);

  // "http://" + base address + `path`.
  std::string urlFor(std::string_view path) const { return baseURL_ + std::string(path); }

  // The value a metadata GET answered: the body without surrounding white space for status 200,
  // "status: %d" for any other status, the transport's error unchanged.
  static Result<std::string> valueOf(Result<HttpResponse> response);

  // A token request: a PUT to `path` with the one header the service asks for. The body of a 200
  // comes back as it came; any other status is "token request failed: %d". The observer, if any,
  // hears how it ended.
  Result<std::string> requestToken(std::string_view path, const HttpHeader& header);

  HttpClient httpClient;

 private:
  std::string baseURL_;
  CollectionObserver observer_;
};

}  // namespace nimbrel
