#include "metadata/aws_metadata_service.h"

namespace nimbrel {
namespace {

constexpr std::string_view kTokenPath = "/latest/api/token";
constexpr std::string_view kMetadataPath = "/latest/meta-data/";
constexpr std::string_view kTokenTTLHeader = "X-aws-ec2-metadata-token-ttl-seconds";
constexpr std::string_view kTokenTTLSeconds = "21600";
constexpr std::string_view kTokenHeader = "X-aws-ec2-metadata-token";

}  // namespace

AWSMetadataService::AWSMetadataService(const MetadataEndpoint& endpoint,
                                       const Environment& environment)
    : BaseMetadataService(endpoint, environment) {}

Status AWSMetadataService::getToken() {
  Result<std::string> granted =
      requestToken(kTokenPath, {std::string(kTokenTTLHeader), std::string(kTokenTTLSeconds)});
  if (!granted.ok()) return granted.error();
  // Kept exactly as received, not trimmed. A token that cannot stand in a header (a trailing line
  // break) makes the tokened GETs fail in the HTTP client before anything is sent.
  token = std::move(granted).value();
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
