#include "error_gloss.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "agent/report_connection.h"
#include "metadata/collect_metadata.h"
#include "metadata/digitalocean_metadata_service.h"
#include "metadata/linode_metadata_service.h"

namespace nimbrel::check {
namespace {

struct Gloss {
  std::string_view chinese;  // the agent's own text, from the constant its code writes
  std::string_view english;
};

// Every Chinese text of the agent's errors. A longer text comes before one it contains, so that
// "重新获取token失败" is not also read as "获取token失败".
constexpr Gloss kGlosses[] = {
    {kURLParseFailedPrefix, "the WebSocket URL does not parse"},
    {kDialFailedPrefix, "the WebSocket connection failed"},
    {kCollectionFailedPrefix, "collecting the metadata failed"},
    {kSendFailedPrefix, "sending failed"},
    {kInstanceIDFailedPrefix, "getting the instance ID failed"},
    {kProviderUnknownError, "no cloud provider detected: name one with -provider"},
    {kLinodeTokenRenewalFailedPrefix, "renewing the token failed"},
    {kLinodeTokenFailedPrefix, "getting the token failed"},
    {kLinodeInstanceFailedPrefix, "getting the instance document failed"},
    {kLinodeNetworkFailedPrefix, "getting the network document failed"},
    {kLinodeNoInstanceIDPrefix, "the document holds no instance ID; the document as it came"},
    {kLinodeNoInstanceType, "the document holds no instance type"},
    {kLinodeNoRegion, "the document holds no region"},
    {kLinodeNoPublicIP, "the document holds no public IPv4 address"},
    {kDigitalOceanNoInstanceType,
     "DigitalOcean's metadata service has no instance type: give it with -type"},
};

}  // namespace

std::string englishGloss(std::string_view error) {
  std::vector<std::pair<std::size_t, std::string_view>> found;
  std::vector<bool> taken(error.size(), false);
  for (const Gloss& gloss : kGlosses) {
    for (std::size_t at = error.find(gloss.chinese); at != std::string_view::npos;
         at = error.find(gloss.chinese, at + gloss.chinese.size())) {
      if (taken[at]) continue;
      std::fill_n(taken.begin() + static_cast<std::ptrdiff_t>(at), gloss.chinese.size(), true);
      found.emplace_back(at, gloss.english);
    }
  }
  std::sort(found.begin(), found.end());
  std::string english;
  for (const auto& [at, text] : found) {
    if (!english.empty()) english += "; ";
    english += text;
  }
  return english;
}

}  // namespace nimbrel::check
