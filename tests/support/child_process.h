#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// Peers started as child processes are told their port: freeLoopbackPort() comes with this header.
#include "support/loopback_listener.h"

namespace nimbrel::testing {

// A program started by a test (the agent itself, a peer server, a proxy), with its standard output
// and standard error collected as they arrive. Standard input is /dev/null. The process is killed
// when the object goes.
class ChildProcess {
 public:
  // `environment` entries are added to (or replace those of) the test's own environment; an entry
  // with an empty value removes the variable.
  ChildProcess(const std::vector<std::string>& argv,
               const std::map<std::string, std::string>& environment = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  void signal(int signalNumber);

  // The exit status, or 128 + the signal that ended it; nothing when it is still running after
  // `timeout`.
  std::optional<int> wait(std::chrono::milliseconds timeout);

  std::string output() const;  // standard output so far
  std::string errors() const;  // standard error so far

  // Waits until standard output (or standard error) holds `text`; false on time-out or exit.
  bool waitForOutput(const std::string& text, std::chrono::milliseconds timeout) const;
  bool waitForErrors(const std::string& text, std::chrono::milliseconds timeout) const;

 private:
  bool waitForText(const std::string& stream, const std::string& text,
                   std::chrono::milliseconds timeout) const;
  void drain(int fd, std::string& into);

  pid_t pid_ = -1;
  std::optional<int> status_;
  mutable std::mutex mutex_;
  std::string output_;
  std::string errors_;
  std::thread outputReader_;
  std::thread errorReader_;
};

// Runs `argv` to its end (a minute at most) and gives its standard output; the test fails when it
// does not end with status 0.
std::string runToEnd(const std::vector<std::string>& argv,
                     const std::map<std::string, std::string>& environment = {});

}  // namespace nimbrel::testing
