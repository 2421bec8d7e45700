#pragma once

#include <string>

#include "metadata/cloud_provider.h"

namespace nimbrel {

// What the user asks of every report: the user and account the instance belongs to, the identity
// values given by hand (empty when not given; a given value wins over the metadata service) and
// the provider, kUnknown when it is to be detected.
struct ReportRequest {
  std::string userID;
  std::string accountID;
  std::string instanceID;
  std::string instanceType;
  std::string region;
  std::string publicIPv4;
  CloudProvider provider = CloudProvider::kUnknown;
};

}  // namespace nimbrel
