#pragma once

#include <string>
#include <string_view>

#include "agent/agent_settings.h"
#include "agent/attempt_observer.h"
#include "agent/stop_channel.h"
#include "base/result.h"
#include "metadata/report_request.h"
#include "net/websocket/websocket_client.h"

namespace nimbrel {

// The starts of a failed attempt's error, each followed by ": " and the error of the layer below.
inline constexpr std::string_view kURLParseFailedPrefix = "解析WebSocket URL失败";
inline constexpr std::string_view kDialFailedPrefix = "WebSocket连接失败";
inline constexpr std::string_view kCollectionFailedPrefix = "收集元数据失败";
inline constexpr std::string_view kSendFailedPrefix = "发送失败";

// An observer that is told nothing: the agent's.
inline const AttemptObserver kNoAttemptObserver{};

// One connection attempt: dials the server, reports at once and then on every tick until a report
// fails (the error) or the stop comes (no error). The stop is looked at between steps, and it ends
// a write that is waiting for the server; a dial or a metadata collection in progress runs on to
// its own time-out. `observer` is told each step as it goes.
Status connectAndReport(const std::string& wsURL, const ReportRequest& request,
                        const StopChannel& stop, const AgentSettings& settings,
                        const AttemptObserver& observer = kNoAttemptObserver);

// One report: has the metadata layer build it and writes its JSON as one text message.
Status sendMetadata(WebSocketConnection& conn, const ReportRequest& request,
                    const AgentSettings& settings,
                    const AttemptObserver& observer = kNoAttemptObserver);

}  // namespace nimbrel
