#pragma once

#include <sys/types.h>

#include <span>
#include <string>

#include "base/result.h"

// The one rule for every file the agent reads from the system: its trust anchors, and in the
// static flavour what c-ares reads (/etc/resolv.conf, /etc/nsswitch.conf, /etc/hosts and the rest
// of the resolver's configuration, src/static/system_file_guard.cpp). A FIFO among them would hold
// the reader until some writer came, a device such as /dev/zero or a huge sparse file would fill
// memory or spin a core: only a regular file is read, it is opened without waiting, and only up to
// a stated size.

namespace nimbrel {

// The most read from one file of the resolver's configuration (or any other file a library opens
// by itself). Real ones are a few hundred bytes. c-ares parses the whole hosts file into a table
// of its own on each handle's first lookup, about 40 times its size in memory and 0.4 s of CPU for
// 256 KiB of short lines (measured), and the agent's unit may use 64 MB in all: a larger hosts
// file, such as a list blocking ad servers, counts as absent.
constexpr off_t kMaxConfigurationFileBytes = 256 * 1024;

// Why a system file was not opened: the first four are facts of the file system, which count as
// the file being absent; kNoResources is the process running short (descriptors, memory).
enum class SystemFileFault { kMissing, kNotRegular, kTooLarge, kNotReadable, kNoResources };

struct SystemFileError {
  SystemFileFault fault;
  std::string
      reason;      // for people: "a FIFO, not a regular file", "larger than 262144 bytes (300000)"
  int number = 0;  // the errno of the call that failed; 0 when the file itself was refused
};

// A descriptor of `path` opened for reading, or why not. The open never waits and never makes a
// terminal the controlling one (O_NONBLOCK, O_NOCTTY, close-on-exec); only a regular file whose
// size is at most `maxBytes` is kept. The caller owns the descriptor.
struct OpenedSystemFile {
  int descriptor = -1;
  SystemFileError error{SystemFileFault::kMissing, ""};  // when descriptor < 0

  bool ok() const { return descriptor >= 0; }
};
OpenedSystemFile openSystemFile(const std::string& path, off_t maxBytes);

// The whole of `path`, opened as openSystemFile does; never more than `maxBytes`, however the file
// grows while it is read. The error's message is the reason.
Result<std::string> readSystemFile(const std::string& path, off_t maxBytes);

// The whole of `path` into `into` (its size is the limit), opened as openSystemFile does, and the
// number of bytes read; nothing is copied anywhere else on the way, so `into` may hold a secret.
Result<std::size_t> readSystemFileInto(const std::string& path, std::span<char> into);

}  // namespace nimbrel
