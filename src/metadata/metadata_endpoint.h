#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/environment.h"
#include "metadata/collection_observer.h"

namespace nimbrel {

// The link-local address at which AWS, Linode and DigitalOcean all serve instance metadata over
// plain HTTP on port 80.
inline constexpr std::string_view kMetadataBaseAddress = "169.254.169.254";

// Where and how the metadata clients and the detection reach the metadata service. The address and
// the time-outs have the production values as their defaults; the environment has none: the
// program's main gives the process's. Tests point `baseAddress` at a loopback fake
// ("127.0.0.1:PORT") or give an environment whose proxy variables name one.
struct MetadataEndpoint {
  std::string baseAddress{kMetadataBaseAddress};
  std::chrono::milliseconds clientTimeout{5000};
  std::chrono::milliseconds probeTimeout{2000};
  Environment environment;
  CollectionObserver observer;  // none for the agent
};

}  // namespace nimbrel
