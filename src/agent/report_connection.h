#pragma once

#include <string>

#include "agent/agent_settings.h"
#include "agent/stop_channel.h"
#include "metadata/report_request.h"
#include "platform/result.h"
#include "platform/websocket_client.h"

namespace nimbrel {

// One connection attempt: dials the server, reports at once and then on every tick until a report
// fails (the error) or the stop comes (no error). The stop is looked at between steps, and it ends
// a write that is waiting for the server; a dial or a metadata collection in progress runs on to
// its own time-out.
Status connectAndReport(const std::string& wsURL, const ReportRequest& request,
                        const StopChannel& stop, const AgentSettings& settings = {});

// One report: has the metadata layer build it and writes its JSON as one text message.
Status sendMetadata(WebSocketConnection& conn, const ReportRequest& request,
                    const AgentSettings& settings = {});

}  // namespace nimbrel
