#include "agent/server_url.h"

#include "base/log_text.h"
#include "base/logger.h"

namespace nimbrel {
namespace {

// Replaces the first match wherever it stands in the text, and leaves the text alone when there is
// none.
void replaceFirst(std::string& text, std::string_view from, std::string_view to) {
  const std::size_t at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
}

}  // namespace

std::string defaultWebSocketURL() {
  return std::string("ws://") + NIMBREL_DEFAULT_SERVER_ADDRESS + ":8080/ws";
}

ResolvedServerURL resolveWebSocketURL(const Options& opts, const Environment& environment) {
  if (!opts.WSURL.empty()) return {normalizeURL(opts.WSURL), ServerURLSource::kOption, ""};

  std::string base = environment("BASE_URL");
  if (!base.empty()) {
    replaceFirst(base, "http://", "ws://");
    replaceFirst(base, "https://", "wss://");
    base += "/ws";
    return {normalizeURL(base), ServerURLSource::kBaseURL, base};
  }
  if (const std::string wsURL = environment("WS_URL"); !wsURL.empty()) {
    return {normalizeURL(wsURL), ServerURLSource::kWSURL, wsURL};
  }
  const std::string fallback = defaultWebSocketURL();
  return {fallback, ServerURLSource::kDefault, fallback};
}

std::string getWebSocketURL(const Options& opts, const Environment& environment) {
  const ResolvedServerURL resolved = resolveWebSocketURL(opts, environment);
  switch (resolved.source) {
    // Nothing is logged for -url, and `shown` is empty for it.
    case ServerURLSource::kOption:
      break;
    case ServerURLSource::kBaseURL:
      logLine("使用环境变量BASE_URL构建WebSocket URL: {}", urlForLog(resolved.shown));
      break;
    case ServerURLSource::kWSURL:
      logLine("使用环境变量WS_URL: {}", urlForLog(resolved.shown));
      break;
    case ServerURLSource::kDefault:
      logLine("使用默认WebSocket URL: {}", resolved.shown);
      break;
  }
  return resolved.url;
}

std::string normalizeURL(std::string_view input) {
  if (input.empty()) return {};
  if (input.starts_with("ws://") || input.starts_with("wss://")) return std::string(input);
  if (input.find("://") != std::string_view::npos) return std::string(input);
  return "ws://" + std::string(input) + "/ws";
}

}  // namespace nimbrel
