/*
 * Starts a program with fork and execve and gathers its two output streams through pipes. One
 * thread per pipe appends what arrives to a string under mutex_, and callers read or search the
 * strings under the same lock. wait() polls for the end, joins both readers and keeps the status,
 * after which signal() and the destructor leave the pid alone.
 */
#include "support/child_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

extern char** environ;

namespace nimbrel::testing {
namespace {

using Clock = std::chrono::steady_clock;

// The changes are laid over the process's own variables in a map, so each name comes out once.
std::vector<std::string> mergedEnvironment(const std::map<std::string, std::string>& changes) {
  std::map<std::string, std::string> merged;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text(*entry);
    const std::size_t equals = text.find('=');
    // Only the first '=' splits: A=b=c gives the name A and the value b=c.
    if (equals != std::string::npos) merged[text.substr(0, equals)] = text.substr(equals + 1);
  }
  for (const auto& [name, value] : changes) {
    if (value.empty()) {
      merged.erase(name);
    } else {
      merged[name] = value;
    }
  }
  std::vector<std::string> result;
  for (const auto& [name, value] : merged) result.push_back(name + "=" + value);
  return result;
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv,
                           const std::map<std::string, std::string>& environment) {
  int outputPipe[2];
  int errorPipe[2];
  // Close-on-exec keeps these descriptors out of any program started meanwhile; a stray copy of a
  // write end would hold back the end of file that drain() reads up to.
  if (pipe2(outputPipe, O_CLOEXEC) != 0 || pipe2(errorPipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  // The arrays are built before the fork: when other threads run, the child may make only
  // async-signal-safe calls until execve, which rules out allocating.
  std::vector<std::string> envStrings = mergedEnvironment(environment);
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  std::vector<char*> env;
  for (std::string& entry : envStrings) env.push_back(entry.data());
  env.push_back(nullptr);

  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // The child starts with no signal blocked, whatever the test's threads did.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    const int devNull = open("/dev/null", O_RDONLY);
    dup2(devNull, STDIN_FILENO);
    // The copies dup2 makes lack close-on-exec, so they stay open across execve.
    dup2(outputPipe[1], STDOUT_FILENO);
    dup2(errorPipe[1], STDERR_FILENO);
    execve(args[0], args.data(), env.data());
    // Reached only when execve failed. _exit skips the exit handlers and stream buffers copied
    // from the parent.
    _exit(127);
  }
  // If the parent kept a write end, its reader would see no end of file and the joins would hang.
  close(outputPipe[1]);
  close(errorPipe[1]);
  outputReader_ = std::thread([this, fd = outputPipe[0]] { drain(fd, output_); });
  errorReader_ = std::thread([this, fd = errorPipe[0]] { drain(fd, errors_); });
}

ChildProcess::~ChildProcess() {
  if (!status_) {
    kill(pid_, SIGKILL);
    wait(std::chrono::seconds(10));
  }
  if (outputReader_.joinable()) outputReader_.join();
  if (errorReader_.joinable()) errorReader_.join();
}

void ChildProcess::drain(int fd, std::string& into) {
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    std::lock_guard lock(mutex_);
    into.append(buffer, static_cast<std::size_t>(n));
  }
  close(fd);
}

void ChildProcess::signal(int signalNumber) {
  if (!status_) kill(pid_, signalNumber);
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
  // waitpid can collect a child only once, so later calls answer from the kept status.
  if (status_) return status_;
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    int raw = 0;
    const pid_t done = waitpid(pid_, &raw, WNOHANG);
    if (done == pid_) {
      // An exit with 3 gives 3; an end by SIGKILL, signal 9, gives 128 + 9 = 137.
      status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
      // Everything the process wrote is collected before its status is known to the caller.
      if (outputReader_.joinable()) outputReader_.join();
      if (errorReader_.joinable()) errorReader_.join();
      return status_;
    }
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::string ChildProcess::output() const {
  std::lock_guard lock(mutex_);
  return output_;
}

std::string ChildProcess::errors() const {
  std::lock_guard lock(mutex_);
  return errors_;
}

bool ChildProcess::waitForOutput(const std::string& text, std::chrono::milliseconds timeout) const {
  return waitForText(output_, text, timeout);
}

bool ChildProcess::waitForErrors(const std::string& text, std::chrono::milliseconds timeout) const {
  return waitForText(errors_, text, timeout);
}

bool ChildProcess::waitForText(const std::string& stream, const std::string& text,
                               std::chrono::milliseconds timeout) const {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (stream.find(text) != std::string::npos) return true;
    }
    // Tested after the search, so a timeout of 0 still looks once.
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::string runToEnd(const std::vector<std::string>& argv,
                     const std::map<std::string, std::string>& environment) {
  ChildProcess process(argv, environment);
  const std::optional<int> status = process.wait(std::chrono::seconds(60));
  EXPECT_EQ(status, 0) << process.errors();
  return process.output();
}

}  // namespace nimbrel::testing
