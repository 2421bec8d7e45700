#pragma once

#include <string>
#include <string_view>

#include "agent/options.h"
#include "platform/environment.h"

namespace nimbrel {

// "ws://" + the built-in server address + ":8080/ws"; the address is a build setting.
std::string defaultWebSocketURL();

// The server URL, first match wins: -url, then BASE_URL (http:// and https:// turned into ws://
// and wss://, "/ws" appended), then WS_URL, then the default. Logs which source it took, except
// for -url. Cannot fail: a URL that cannot be used fails when it is dialled.
std::string getWebSocketURL(const Options& opts,
                            const Environment& environment = processEnvironment());

// `input` unchanged when it has a scheme ("://" anywhere), else "ws://" + input + "/ws".
std::string normalizeURL(std::string_view input);

}  // namespace nimbrel
