#pragma once

#include <string>
#include <string_view>

#include "agent/options.h"
#include "base/environment.h"

namespace nimbrel {

// "ws://" + the built-in server address + ":8080/ws"; the address is a build setting.
std::string defaultWebSocketURL();

// Where the server URL came from.
enum class ServerURLSource { kOption, kBaseURL, kWSURL, kDefault };

// The server URL and its source, decided as getWebSocketURL decides it but without logging.
// `shown` is the text the agent's log line names for that source (the URL derived from BASE_URL
// before normalising, WS_URL's value, the default), empty for -url.
struct ResolvedServerURL {
  std::string url;
  ServerURLSource source;
  std::string shown;
};
ResolvedServerURL resolveWebSocketURL(const Options& opts, const Environment& environment);

// The server URL, first match wins: -url, then BASE_URL (http:// and https:// turned into ws://
// and wss://, "/ws" appended), then WS_URL, then the default. Logs which source it took, except
// for -url. Cannot fail: a URL that cannot be used fails when it is dialled.
std::string getWebSocketURL(const Options& opts, const Environment& environment);

// `input` unchanged when it has a scheme ("://" anywhere), else "ws://" + input + "/ws".
std::string normalizeURL(std::string_view input);

}  // namespace nimbrel
