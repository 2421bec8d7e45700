#pragma once

#include <string_view>

namespace nimbrel::receiver {

// Whether the HTTP side serves `path` itself ("/", "/metrics", "/healthz") or keeps it for the API
// (all of /api/...): the WebSocket path must be another, or it would hide that answer.
bool servedOverHTTP(std::string_view path);

}  // namespace nimbrel::receiver
