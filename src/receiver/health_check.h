#pragma once

#include <chrono>
#include <string_view>

#include "base/result.h"

namespace nimbrel::receiver {

// Asks a receiver's /healthz once, for a container's health check where the image holds no other
// program: GET `url` (http:// or https://); fine when it answers 200 within `timeout`, otherwise
// an error that says why ("health check of URL: why", any password in the URL masked). Over https
// the certificate is not checked: the check sends nothing but the request and learns nothing but
// the status.
Status checkHealth(std::string_view url,
                   std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

}  // namespace nimbrel::receiver
