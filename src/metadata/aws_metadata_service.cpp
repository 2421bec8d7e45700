#include "metadata/aws_metadata_service.h"

#include <fmt/format.h>

namespace nimbrel {
namespace {

constexpr std::string_view kTokenPath = "/latest/api/token";
constexpr std::string_view kMetadataPath = "/latest/meta-data/";
constexpr std::string_view kTokenTTLHeader = "X-aws-ec2-metadata-token-ttl-seconds";
constexpr std::string_view kTokenTTLSeconds = "21600";
constexpr std::string_view kTokenHeader = "X-aws-ec2-metadata-token";

}  // namespace

AWSMetadataService::AWSMetadataService(const MetadataEndpoint& endpoint)
    : BaseMetadataService(endpoint) {}

Status AWSMetadataService::getToken() {
  Status outcome = requestToken();
  reportToken(outcome);
  return outcome;
}

Status AWSMetadataService::requestToken() {
  Result<HttpResponse> response = httpClient.put(
      urlFor(kTokenPath), {{std::string(kTokenTTLHeader), std::string(kTokenTTLSeconds)}});
  if (!response.ok()) return response.error();
  if (response.value().status != 200) {
    return Error{fmt::format("token request failed: {}", response.value().status)};
  }
  // Kept exactly as received, not trimmed. A token that cannot stand in a header (a trailing line
  // break) makes the tokened GETs fail in the HTTP client before anything is sent.
  token = std::move(response.value().body);
  return {};
}

Result<std::string> AWSMetadataService::getMetadata(std::string_view path) {
  std::vector<HttpHeader> headers;
  bool tokenReady = !token.empty();
  if (!tokenReady) {
    // The token error is dropped: the service may still answer without a token, and the next call
    // tries for a token again.
    const Status fetched = getToken();
    tokenReady = fetched.ok();
  }
  if (tokenReady) headers.push_back({std::string(kTokenHeader), token});
  return valueOf(httpClient.get(urlFor(std::string(kMetadataPath) + std::string(path)), headers));
}

Result<std::string> AWSMetadataService::GetInstanceID() {
  return getMetadata("instance-id");
}

Result<std::string> AWSMetadataService::GetInstanceType() {
  return getMetadata("instance-type");
}

Result<std::string> AWSMetadataService::GetRegion() {
  return getMetadata("placement/region");
}

Result<std::string> AWSMetadataService::GetPublicIP() {
  Result<std::string> address = getMetadata("public-ipv4");
  // An instance without a public address is normal: the value is empty, not an error.
  if (!address.ok()) return std::string();
  return address;
}

}  // namespace nimbrel
