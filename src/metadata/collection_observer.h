#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "metadata/cloud_provider.h"
#include "net/http/http_client.h"

namespace nimbrel {

// How the collection went on: the provider it asked, and why that one.
enum class ProviderChoice {
  kCommandLine,  // -id, -type and -region all given: no service is asked
  kNamed,        // -provider
  kDetected,     // the probes found it
  kNotDetected,  // no probe was answered; the record comes from the options alone, or fails
};

// Where one value of the record came from.
enum class ValueSource {
  kOption,         // the command line (possibly empty: not given)
  kService,        // the metadata service
  kServiceFailed,  // the service's request failed; the value stays empty
};

// How one collection went, told step by step as it goes, for a caller that explains it
// (nimbrel-check). The agent installs none; every hook is optional.
struct CollectionObserver {
  // Each provider's probe of the detection, as it ends.
  std::function<void(CloudProvider provider, const HttpExchangeRecord& probe)> probe;
  HttpObserver request;  // every request of a provider's client, as it ends
  std::function<void(const Status& outcome)> token;  // each token request, right after `request`
  std::function<void(CloudProvider provider, ProviderChoice choice)> provider;
  // Each field of the record ("instance_id", "instance_type", "region", "ipv4") as it is filled;
  // `error` is the service's for kServiceFailed. The service's requests for it come before.
  std::function<void(std::string_view field, ValueSource source, const std::string& error)> field;
};

}  // namespace nimbrel
