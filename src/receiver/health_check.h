#pragma once

#include <chrono>
#include <string_view>

namespace nimbrel::receiver {

// Asks a receiver's /healthz once, for a container's health check where the image holds no other
// program: GET `url` (http:// or https://), status 0 when it answers 200 within `timeout`, 1
// otherwise, with one line on standard error that says why. Over https the certificate is not
// checked: the check sends nothing but the request and learns nothing but the status.
int checkHealth(std::string_view url,
                std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

}  // namespace nimbrel::receiver
