/*
 * Replaces system files for the calling thread by bind mounts in a mount namespace of its own. The
 * constructor makes a scratch folder and leaves the shared namespace; the put methods then create
 * a numbered file there and pass it to mountOver, which records the mount. The destructor undoes
 * the recorded mounts in reverse and then deletes the folder.
 */
#include "support/system_files.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace nimbrel::testing {

SystemFiles::SystemFiles() {
  char folder[] = "/tmp/nimbrel-system-XXXXXX";
  if (mkdtemp(folder) == nullptr) throw std::runtime_error("system files: no scratch folder");
  folder_ = folder;
  // Private first, so that the mounts below cannot travel back to the namespace we came from.
  if (unshare(CLONE_NEWNS) != 0 ||
      mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    throw std::runtime_error("system files: no mount namespace of the test's own");
  }
}

// MNT_DETACH takes a mount away even while a file on it is still open.
SystemFiles::~SystemFiles() {
  // Last mounted, first unmounted: /dev/null of hideDevices lies inside its /dev.
  for (std::size_t i = mounted_.size(); i > 0; --i) umount2(mounted_[i - 1].c_str(), MNT_DETACH);
  // With an error code, a failed removal does not throw out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
}

std::string SystemFiles::scratchFile() {
  // Names run 0, 1, 2 and so on, so replacing the same path twice uses two separate files.
  return folder_ + "/" + std::to_string(files_++);
}

void SystemFiles::mountOver(const std::string& systemPath, const std::string& source) {
  if (mount(source.c_str(), systemPath.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    throw std::runtime_error("system files: cannot mount " + source + " over " + systemPath);
  }
  // Recorded only after success, so the destructor does not unmount something this object never
  // mounted.
  mounted_.push_back(systemPath);
}

void SystemFiles::put(const std::string& systemPath, const std::string& text) {
  const std::string path = scratchFile();
  const int file = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  // A short write counts as a failure too, so a truncated file is not mounted.
  const bool written =
      file >= 0 && write(file, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  if (file >= 0) close(file);
  if (!written) throw std::runtime_error("system files: cannot write " + path);
  mountOver(systemPath, path);
}

void SystemFiles::putFifo(const std::string& systemPath) {
  const std::string path = scratchFile();
  // A blocking open for reading waits on this FIFO until somebody opens it for writing.
  if (mkfifo(path.c_str(), 0644) != 0) throw std::runtime_error("system files: no FIFO");
  mountOver(systemPath, path);
}

void SystemFiles::putSparse(const std::string& systemPath, long long bytes) {
  const std::string path = scratchFile();
  const int file = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  // ftruncate sets the length without writing data, so even a huge size takes almost no disk
  // space.
  const bool sized = file >= 0 && ftruncate(file, bytes) == 0;
  if (file >= 0) close(file);
  if (!sized) throw std::runtime_error("system files: cannot make a sparse file");
  mountOver(systemPath, path);
}

void SystemFiles::hideDevices() {
  const std::string devices = scratchFile();
  const std::string null = devices + "/null";
  // The empty file is needed because a bind mount must have an existing target.
  const int file = (mkdir(devices.c_str(), 0755) == 0)
                       ? open(null.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666)
                       : -1;
  if (file < 0) throw std::runtime_error("system files: cannot make a /dev of its own");
  close(file);
  // The real /dev/null over the placeholder, then the folder over /dev.
  mountOver(null, "/dev/null");
  // MS_REC carries the /dev/null mount inside the folder along; a plain bind would show the empty
  // placeholder instead.
  if (mount(devices.c_str(), "/dev", nullptr, MS_BIND | MS_REC, nullptr) != 0) {
    throw std::runtime_error("system files: cannot mount a /dev of its own");
  }
  mounted_.emplace_back("/dev");
}

}  // namespace nimbrel::testing
