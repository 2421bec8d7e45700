#pragma once

#include <string>

#include "agent/agent_settings.h"
#include "agent/options.h"
#include "agent/stop_channel.h"
#include "platform/result.h"
#include "platform/websocket_client.h"

namespace nimbrel {

// One connection attempt: dials the server, reports at once and then on every tick until a report
// fails (the error) or the stop comes (no error). The stop is looked at between steps only: a dial
// or a report in progress is never cut short.
Status connectAndReport(const std::string& wsURL, const Options& opts, const StopChannel& stop,
                        const AgentSettings& settings = {});

// One report: collects the record, encodes it and writes it as one text message.
Status sendMetadata(WebSocketConnection& conn, const Options& opts,
                    const MetadataEndpoint& endpoint = {});

}  // namespace nimbrel
