#pragma once

#include <memory>

#include "agent/stop_channel.h"

namespace nimbrel {

// Routes SIGINT and SIGTERM away from their default action to a background watcher that logs the
// first one ("收到退出信号: interrupt" or "terminated") and closes `stop`. The signals stay blocked
// in every thread afterwards, so later ones are absorbed: they neither kill the process nor repeat
// the stop. Call it before any other thread is started, so that every thread inherits the mask.
void startSignalWatcher(std::shared_ptr<StopChannel> stop);

}  // namespace nimbrel
