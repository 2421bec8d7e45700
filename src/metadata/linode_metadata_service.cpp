#include "metadata/linode_metadata_service.h"

#include <optional>

#include "base/log_text.h"
#include "base/text.h"

namespace nimbrel {
namespace {

constexpr std::string_view kTokenPath = "/v1/token";
constexpr std::string_view kTokenExpiryHeader = "Metadata-Token-Expiry-Seconds";
constexpr std::string_view kTokenExpirySeconds = "3600";
constexpr std::string_view kTokenHeader = "Metadata-Token";

// The rest of the first line (lines trimmed) that begins with `prefix`, itself trimmed.
std::optional<std::string> lineValue(std::string_view document, std::string_view prefix) {
  while (true) {
    const std::size_t end = document.find('\n');
    const std::string_view line = trimSpace(document.substr(0, end));
    if (line.starts_with(prefix)) return std::string(trimSpace(line.substr(prefix.size())));
    if (end == std::string_view::npos) return std::nullopt;
    document.remove_prefix(end + 1);
  }
}

}  // namespace

LinodeMetadataService::LinodeMetadataService(const MetadataEndpoint& endpoint,
                                             const Environment& environment)
    : BaseMetadataService(endpoint, environment) {}

Status LinodeMetadataService::getToken() {
  Result<std::string> granted =
      requestToken(kTokenPath, {std::string(kTokenExpiryHeader), std::string(kTokenExpirySeconds)});
  if (!granted.ok()) return granted.error();
  token = std::string(trimSpace(granted.value()));
  return {};
}

Result<HttpResponse> LinodeMetadataService::getWithToken(const std::string& url) {
  return httpClient.get(url, {{std::string(kTokenHeader), token}});
}

// Each response is handled whole by the HTTP client before it returns, so nothing stays open on
// any way out, the refused 401 answer included.
Result<std::string> LinodeMetadataService::getMetadata(std::string_view path) {
  if (token.empty()) {
    const Status failed = getToken();
    if (!failed.ok()) return wrapError(kLinodeTokenFailedPrefix, failed.error());
  }
  const std::string url = urlFor("/v1/" + std::string(path));
  Result<HttpResponse> response = getWithToken(url);
  if (response.ok() && response.value().status == 401) {
    // The token expired or was revoked: renew it once and ask again, never a third time.
    token.clear();
    const Status failed = getToken();
    if (!failed.ok()) return wrapError(kLinodeTokenRenewalFailedPrefix, failed.error());
    response = getWithToken(url);
  }
  return valueOf(std::move(response));
}

Result<std::string> LinodeMetadataService::GetInstanceID() {
  Result<std::string> document = getMetadata("instance");
  if (!document.ok()) return wrapError(kLinodeInstanceFailedPrefix, document.error());
  const std::optional<std::string> id = lineValue(document.value(), "id:");
  // The document is quoted as it came, its own line feeds included; nothing else of it may
  // steer the log.
  if (!id) {
    return Error{std::string(kLinodeNoInstanceIDPrefix) + ": " +
                     escapeForLog(document.value(), LineFeeds::kKeep),
                 ErrorKind::kMalformed};
  }
  return *id;
}

Result<std::string> LinodeMetadataService::GetInstanceType() {
  Result<std::string> document = getMetadata("instance");
  if (!document.ok()) return wrapError(kLinodeInstanceFailedPrefix, document.error());
  const std::optional<std::string> type = lineValue(document.value(), "type:");
  if (!type) return Error{std::string(kLinodeNoInstanceType), ErrorKind::kMalformed};
  return *type;
}

Result<std::string> LinodeMetadataService::GetRegion() {
  Result<std::string> document = getMetadata("instance");
  if (!document.ok()) return wrapError(kLinodeInstanceFailedPrefix, document.error());
  const std::optional<std::string> region = lineValue(document.value(), "region:");
  if (!region) return Error{std::string(kLinodeNoRegion), ErrorKind::kMalformed};
  return *region;
}

Result<std::string> LinodeMetadataService::GetPublicIP() {
  Result<std::string> document = getMetadata("network");
  if (!document.ok()) return wrapError(kLinodeNetworkFailedPrefix, document.error());
  std::optional<std::string> address = lineValue(document.value(), "ipv4.public:");
  if (!address) return Error{std::string(kLinodeNoPublicIP), ErrorKind::kMalformed};
  // "192.0.2.7/32 198.51.100.9/32" gives the first address without its prefix length; the cut
  // text is not trimmed again.
  const std::size_t slash = address->find('/');
  if (slash != std::string::npos && slash > 0) address->resize(slash);
  return *address;
}

}  // namespace nimbrel
