#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "metadata/collection_observer.h"

namespace nimbrel {

// The link-local address at which AWS, Linode and DigitalOcean all serve instance metadata over
// plain HTTP on port 80.
inline constexpr std::string_view kMetadataBaseAddress = "169.254.169.254";

// Where the metadata clients and the detection reach the metadata service, and within which
// time-outs; the production values are the defaults. The proxy variables they read come apart,
// from the environment they are given with it. Tests point `baseAddress` at a loopback fake
// ("127.0.0.1:PORT") or give an environment whose proxy variables name one.
struct MetadataEndpoint {
  std::string baseAddress{kMetadataBaseAddress};
  std::chrono::milliseconds clientTimeout{5000};
  std::chrono::milliseconds probeTimeout{2000};
  CollectionObserver observer;  // none for the agent
};

}  // namespace nimbrel
