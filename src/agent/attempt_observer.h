#pragma once

#include <functional>

#include "base/result.h"
#include "base/url.h"
#include "net/websocket/dial_trace.h"
#include "report/instance_metadata.h"

namespace nimbrel {

// How one connection attempt goes, told step by step as it goes, for a caller that explains it
// (nimbrel-check). The agent gives none: every hook is optional, and none changes what the
// attempt does. The collection's own steps are told to the metadata endpoint's observer.
struct AttemptObserver {
  // The dial of `url`, the server URL as parsed, is about to start.
  std::function<void(const URL& url)> dialling;
  DialTrace* dialTrace = nullptr;  // filled as the dial goes
  // The dial ended: no error, or the client's (before the attempt's own prefix).
  std::function<void(const Status& outcome)> dialled;
  // A report: its collection starts, its record and JSON are made (or why not), its one text
  // message has been written (or why not).
  std::function<void()> collecting;
  std::function<void(const Result<Report>& report)> collected;
  std::function<void(const Status& outcome)> written;
};

}  // namespace nimbrel
