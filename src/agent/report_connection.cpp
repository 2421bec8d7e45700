#include "agent/report_connection.h"

#include "agent/tick_schedule.h"
#include "metadata/collect_metadata.h"
#include "platform/log_text.h"
#include "platform/logger.h"
#include "platform/url.h"

namespace nimbrel {
namespace {

Error wrap(std::string_view context, const Error& cause) {
  return Error{fmt::format("{}: {}", context, cause.message)};
}

// Reports until a report fails or the stop comes; the connection stays the caller's.
Status reportUntilStopped(WebSocketConnection& conn, const Options& opts, const StopChannel& stop,
                          const AgentSettings& settings) {
  using Clock = TickSchedule::Clock;
  TickSchedule ticks(Clock::now(), settings.reportInterval);
  for (;;) {
    Status sent = sendMetadata(conn, opts, settings.metadata);
    if (!sent.ok()) {
      logLine("发送元数据失败: {}", sent.error().message);
      return sent;
    }
    if (stop.waitUntil(ticks.nextTick(Clock::now()))) {
      logLine("收到退出信号，正在关闭...");
      return {};
    }
    ticks.take(Clock::now());
  }
}

}  // namespace

Status sendMetadata(WebSocketConnection& conn, const Options& opts,
                    const MetadataEndpoint& endpoint) {
  Result<InstanceMetadata> record = collectMetadata(opts, endpoint);
  if (!record.ok()) return wrap("收集元数据失败", record.error());
  Result<std::string> json = encodeReportJSON(record.value());
  if (!json.ok()) return wrap("序列化失败", json.error());
  const Status failed = conn.writeText(json.value());
  if (!failed.ok()) return wrap("发送失败", failed.error());
  const InstanceMetadata& sent = record.value();
  logLine("上报状态: ID={}, Type={}, IP={}, Region={}", escapeForLog(sent.InstanceID),
          escapeForLog(sent.InstanceType), escapeForLog(sent.IPv4), escapeForLog(sent.Region));
  return {};
}

Status connectAndReport(const std::string& wsURL, const Options& opts, const StopChannel& stop,
                        const AgentSettings& settings) {
  Result<URL> url = parseURL(wsURL);
  if (!url.ok()) return wrap("解析WebSocket URL失败", url.error());
  logLine("连接到WebSocket服务器: {}", urlForLog(wsURL));

  Result<std::unique_ptr<WebSocketConnection>> conn = dialWebSocket(url.value(), settings.dial);
  if (!conn.ok()) return wrap("WebSocket连接失败", conn.error());
  logLine("WebSocket连接成功");

  // The ticker lives inside reportUntilStopped; the connection is closed on every way out.
  Status outcome = reportUntilStopped(*conn.value(), opts, stop, settings);
  conn.value()->close();
  return outcome;
}

}  // namespace nimbrel
