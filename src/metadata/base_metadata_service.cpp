#include "metadata/base_metadata_service.h"

#include <fmt/format.h>

#include "base/text.h"

namespace nimbrel {

BaseMetadataService::BaseMetadataService(const MetadataEndpoint& endpoint,
                                         const Environment& environment)
    : httpClient(endpoint.clientTimeout, environment, endpoint.observer.request),
      baseURL_("http://" + endpoint.baseAddress),
      observer_(endpoint.observer) {}

Result<std::string> BaseMetadataService::requestToken(std::string_view path,
                                                      const HttpHeader& header) {
  Result<std::string> token = [&]() -> Result<std::string> {
    Result<HttpResponse> response = httpClient.put(urlFor(path), {header});
    if (!response.ok()) return response.error();
    if (response.value().status != 200) {
      return Error{fmt::format("token request failed: {}", response.value().status),
                   ErrorKind::kRefused};
    }
    return std::move(response.value().body);
  }();
  if (observer_.token) observer_.token(token.ok() ? Status() : Status(token.error()));
  return token;
}

Result<std::string> BaseMetadataService::valueOf(Result<HttpResponse> response) {
  if (!response.ok()) return response.error();
  if (response.value().status != 200) {
    return Error{fmt::format("status: {}", response.value().status), ErrorKind::kRefused};
  }
  return std::string(trimSpace(response.value().body));
}

}  // namespace nimbrel
