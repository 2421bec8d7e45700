#pragma once

#include <memory>
#include <string_view>

namespace nimbrel {

// Where lines go that must never hold up their writer: the receiver's report lines and its log.
// write() waits as long as the reader does (a paused terminal, a pipe nobody reads, a stalled
// journal); interrupt(), from another thread, ends such a wait at once and makes every later write
// take only what fits without waiting, so that a stop never waits for a reader.
class LineOutput {
 public:
  virtual ~LineOutput() = default;
  // False when not all of `text` went out (interrupted, or the reader is gone).
  virtual bool write(std::string_view text) = 0;
  virtual void interrupt() = 0;
};

// Writes to `fd` (standard output or error) without ever blocking in write(): a pipe or a terminal
// is opened again as a description of its own that does not block (setting O_NONBLOCK on the shared
// one would surprise the shell that shares it), a socket is sent to without waiting, and the
// waits are in poll(), beside interrupt()'s wake-up.
std::shared_ptr<LineOutput> descriptorOutput(int fd);

}  // namespace nimbrel
