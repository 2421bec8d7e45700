#include "agent/report_connection.h"

#include "agent/tick_schedule.h"
#include "base/log_text.h"
#include "base/logger.h"
#include "base/url.h"
#include "metadata/collect_metadata.h"

namespace nimbrel {
namespace {

template <typename Hook, typename... Args>
void tell(const Hook& hook, const Args&... args) {
  if (hook) hook(args...);
}

// Reports until a report fails or the stop comes; the connection stays the caller's.
Status reportUntilStopped(WebSocketConnection& conn, const ReportRequest& request,
                          const StopChannel& stop, const AgentSettings& settings,
                          const AttemptObserver& observer) {
  const RunClock& clock = settings.steadyClock;
  TickSchedule ticks(clock.now(), settings.reportInterval);
  for (;;) {
    Status sent = sendMetadata(conn, request, settings, observer);
    // A write that the stop cut short is no failed report: the stop ends the connection, as it
    // does between reports.
    const bool stopped = !sent.ok() && sent.error().kind == ErrorKind::kStopped;
    if (!sent.ok() && !stopped) {
      logLine("发送元数据失败: {}", sent.error().message);
      return sent;
    }
    if (stopped || clock.waitUntil(stop, ticks.nextTick(clock.now()))) {
      logLine("收到退出信号，正在关闭...");
      return {};
    }
    ticks.take(clock.now());
  }
}

}  // namespace

Status sendMetadata(WebSocketConnection& conn, const ReportRequest& request,
                    const AgentSettings& settings, const AttemptObserver& observer) {
  tell(observer.collecting);
  const Result<Report> report =
      collectMetadata(request, settings.clock, settings.environment, settings.metadata,
                      settings.newMetadataService, settings.detectProvider);
  tell(observer.collected, report);
  if (!report.ok()) return wrapError(kCollectionFailedPrefix, report.error());
  const Status written = conn.writeText(report.value().json);
  tell(observer.written, written);
  if (!written.ok()) return wrapError(kSendFailedPrefix, written.error());
  const InstanceMetadata& sent = report.value().metadata;
  logLine("上报状态: ID={}, Type={}, IP={}, Region={}", escapeForLog(sent.InstanceID),
          escapeForLog(sent.InstanceType), escapeForLog(sent.IPv4), escapeForLog(sent.Region));
  return {};
}

Status connectAndReport(const std::string& wsURL, const ReportRequest& request,
                        const StopChannel& stop, const AgentSettings& settings,
                        const AttemptObserver& observer) {
  const Result<URL> url = parseURL(wsURL);
  if (!url.ok()) return wrapError(kURLParseFailedPrefix, url.error());
  logLine("连接到WebSocket服务器: {}", urlForLog(wsURL));

  // The stop ends a write that waits for a server that does not read; the dial runs to its budget.
  tell(observer.dialling, url.value());
  const ServerDialer& dialer = *settings.dialServer;
  Result<std::unique_ptr<WebSocketConnection>> conn =
      dialer.dial(url.value(), settings.dial, settings, &stop.interrupt(), observer.dialTrace);
  tell(observer.dialled, conn.ok() ? Status{} : Status{conn.error()});
  if (!conn.ok()) return wrapError(kDialFailedPrefix, conn.error());
  logLine("WebSocket连接成功");

  // The ticker lives inside reportUntilStopped; the connection is closed on every way out.
  Status ended = reportUntilStopped(*conn.value(), request, stop, settings, observer);
  conn.value()->close();
  return ended;
}

}  // namespace nimbrel
