#pragma once

#include <chrono>
#include <string>
#include <utility>

namespace nimbrel::testing {

// One HTTP/1.1 GET of `target` from 127.0.0.1:`port` on a connection of its own: the status and
// the body, or -1 when no whole answer came within `timeout`.
std::pair<int, std::string> httpGet(int port, const std::string& target,
                                    std::chrono::seconds timeout = std::chrono::seconds(10));

}  // namespace nimbrel::testing
