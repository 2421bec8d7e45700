#include "receiver/store/store_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>

#include "base/text.h"

namespace nimbrel::receiver {
namespace {

std::string reasonOf(int error) {
  return lowerFirstLetter(std::strerror(error));
}

// SQLite writes its write-ahead log and shared-memory index beside the file (PATH-wal, PATH-shm),
// so the folder must be writable as well as the file. A read-only place is refused at start:
// a store that can never be written would lose the fleet at the next restart.
Status checkWritable(const std::string& path) {
  std::string folder = std::filesystem::path(path).parent_path().string();
  // Appended rather than assigned: g++ 12 at -O3 takes assigning a one-character literal for an
  // overlapping copy.
  if (folder.empty()) folder.push_back('.');
  const auto refuse = [&path](const std::string& why) {
    return Error{path + ": " + why, ErrorKind::kRefused};
  };
  if (access(folder.c_str(), W_OK | X_OK) != 0) {
    const int error = errno;
    if (error == EROFS) return refuse("the file system is read-only");
    if (error == EACCES) {
      return refuse(
          "the folder " + folder +
          " cannot be written by this user (the store writes its journal beside the file)");
    }
    return Error{path + ": folder " + folder + ": " + reasonOf(error), ErrorKind::kOther};
  }
  if (access(path.c_str(), W_OK) != 0 && errno != ENOENT) {
    const int error = errno;
    if (error == EROFS) return refuse("the file system is read-only");
    if (error == EACCES) return refuse("the file cannot be written by this user");
    return Error{path + ": " + reasonOf(error), ErrorKind::kOther};
  }
  return {};
}

// The file's descriptor, made mode 0600 when this call creates it: the fleet's records are the
// operator's business, whatever umask the receiver was started with.
Result<int> openOrCreate(const std::string& path) {
  for (;;) {
    const int existing = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (existing >= 0) return existing;
    if (errno != ENOENT) return Error{path + ": " + reasonOf(errno), ErrorKind::kOther};
    const int created = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0600);
    if (created >= 0) {
      fchmod(created, 0600);
      return created;
    }
    // Another process created it between the two opens: open that one.
    if (errno != EEXIST) return Error{path + ": " + reasonOf(errno), ErrorKind::kOther};
  }
}

}  // namespace

Result<StoreLock> StoreLock::take(const std::string& path) {
  if (const Status writable = checkWritable(path); !writable.ok()) return writable.error();
  Result<int> opened = openOrCreate(path);
  if (!opened.ok()) return opened.error();
  StoreLock lock(opened.value());
  if (flock(lock.descriptor_, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      return Error{path + ": in use by another nimbrel-receiver (one receiver per store file)",
                   ErrorKind::kRefused};
    }
    return Error{path + ": lock: " + reasonOf(errno), ErrorKind::kOther};
  }
  return lock;
}

StoreLock::StoreLock(StoreLock&& other) noexcept
    : descriptor_(std::exchange(other.descriptor_, -1)) {}

StoreLock& StoreLock::operator=(StoreLock&& other) noexcept {
  if (this != &other) {
    if (descriptor_ >= 0) close(descriptor_);
    descriptor_ = std::exchange(other.descriptor_, -1);
  }
  return *this;
}

StoreLock::~StoreLock() {
  if (descriptor_ >= 0) close(descriptor_);
}

}  // namespace nimbrel::receiver
