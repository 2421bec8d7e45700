#pragma once

#include <fmt/format.h>

#include "base/log_queue.h"

namespace nimbrel::receiver {

// The receiver's log: every line goes through the process's LogQueue (base/log_queue.h), never
// a write that waits, whatever thread logs and whatever lock it holds. The agent's logLine keeps
// writing each entry at once.
template <typename... Args>
void logLine(fmt::format_string<Args...> format, Args&&... args) {
  queuedLog(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace nimbrel::receiver
