#include "base/system_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace nimbrel {
namespace {

const char* typeName(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISDIR(mode)) return "a folder";
  return "not a file";
}

SystemFileFault faultOf(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
      return SystemFileFault::kMissing;
    case EMFILE:
    case ENFILE:
    case ENOMEM:
      return SystemFileFault::kNoResources;
    default:
      return SystemFileFault::kNotReadable;
  }
}

}  // namespace

OpenedSystemFile openSystemFile(const std::string& path, off_t maxBytes) {
  OpenedSystemFile opened;
  // A FIFO without a writer opens at once this way and is then seen for what it is.
  const int descriptor = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (descriptor < 0) {
    const int error = errno;
    opened.error = {faultOf(error), std::strerror(error), error};
    return opened;
  }
  struct stat status {};
  if (fstat(descriptor, &status) != 0) {
    const int error = errno;
    close(descriptor);
    opened.error = {faultOf(error), std::strerror(error), error};
    return opened;
  }
  if (!S_ISREG(status.st_mode)) {
    close(descriptor);
    opened.error = {SystemFileFault::kNotRegular,
                    std::string(typeName(status.st_mode)) + ", not a regular file"};
    return opened;
  }
  if (status.st_size > maxBytes) {
    close(descriptor);
    opened.error = {SystemFileFault::kTooLarge, "larger than " + std::to_string(maxBytes) +
                                                    " bytes (" + std::to_string(status.st_size) +
                                                    ")"};
    return opened;
  }
  opened.descriptor = descriptor;
  return opened;
}

namespace {

struct CloseFile {
  int descriptor;
  ~CloseFile() { close(descriptor); }
};

// openSystemFile's descriptor, or its reason as an error (too large, or other).
Result<int> openForReading(const std::string& path, off_t maxBytes) {
  const OpenedSystemFile opened = openSystemFile(path, maxBytes);
  if (opened.ok()) return opened.descriptor;
  return Error{opened.error.reason, opened.error.fault == SystemFileFault::kTooLarge
                                        ? ErrorKind::kTooLarge
                                        : ErrorKind::kOther};
}

}  // namespace

Result<std::size_t> readSystemFileInto(const std::string& path, std::span<char> into) {
  const Result<int> opened = openForReading(path, static_cast<off_t>(into.size()));
  if (!opened.ok()) return opened.error();
  const CloseFile closer{opened.value()};
  std::size_t filled = 0;
  for (;;) {
    // One byte of room past the limit is asked for, so that a file that grew is seen to be too
    // large rather than cut off.
    char probe = 0;
    char* at = filled < into.size() ? into.data() + filled : &probe;
    const std::size_t room = filled < into.size() ? into.size() - filled : 1;
    const ssize_t got = read(opened.value(), at, room);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return Error{std::strerror(errno), ErrorKind::kOther};
    if (got == 0) return filled;
    if (filled >= into.size()) {
      return Error{"larger than " + std::to_string(into.size()) + " bytes", ErrorKind::kTooLarge};
    }
    filled += static_cast<std::size_t>(got);
  }
}

Result<std::string> readSystemFile(const std::string& path, off_t maxBytes) {
  const Result<int> opened = openForReading(path, maxBytes);
  if (!opened.ok()) return opened.error();
  const CloseFile closer{opened.value()};
  std::string bytes;
  std::array<char, 16384> buffer;
  for (;;) {
    const ssize_t got = read(opened.value(), buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return Error{std::strerror(errno), ErrorKind::kOther};
    if (got == 0) return bytes;
    bytes.append(buffer.data(), static_cast<std::size_t>(got));
    // A file that grows while it is read is cut off, not followed.
    if (static_cast<off_t>(bytes.size()) > maxBytes) {
      return Error{"larger than " + std::to_string(maxBytes) + " bytes", ErrorKind::kTooLarge};
    }
  }
}

}  // namespace nimbrel
