#pragma once

#include <string>
#include <vector>

namespace nimbrel::testing {

// The system's files as the test wants them: in a mount namespace private to the calling thread
// (unshare(CLONE_NEWNS) leaves the other threads where they were), a file of the test's own or any
// other path (a FIFO, /dev/zero) is mounted over a system path such as /etc/resolv.conf. Threads
// and processes the calling thread starts afterwards (libcurl's resolver thread, the agent as a
// child process) see them too. Needs root, as every network test has. Throws std::runtime_error
// when a mount fails.
class SystemFiles {
 public:
  SystemFiles();
  ~SystemFiles();
  SystemFiles(const SystemFiles&) = delete;
  SystemFiles& operator=(const SystemFiles&) = delete;

  // A regular file holding `text` over `systemPath`.
  void put(const std::string& systemPath, const std::string& text);
  // `source` (any kind of file) over `systemPath`.
  void mountOver(const std::string& systemPath, const std::string& source);
  // A FIFO without a writer over `systemPath`.
  void putFifo(const std::string& systemPath);
  // A sparse regular file of `bytes` over `systemPath`.
  void putSparse(const std::string& systemPath, long long bytes);
  // A new folder over /dev that holds only /dev/null: no random device, as in some minimal roots.
  void hideDevices();

 private:
  std::string scratchFile();

  std::string folder_;  // the test's own files
  std::vector<std::string> mounted_;
  int files_ = 0;
};

}  // namespace nimbrel::testing
