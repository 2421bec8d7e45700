#include "agent/signal_watcher.h"

#include <signal.h>

#include <thread>

#include "base/logger.h"

namespace nimbrel {
namespace {

const char* signalName(int signalNumber) {
  return signalNumber == SIGINT ? "interrupt" : "terminated";
}

void watchSignals(sigset_t signals, const std::shared_ptr<StopChannel>& stop) {
  int received = 0;
  while (sigwait(&signals, &received) != 0) {
  }
  logLine("收到退出信号: {}", signalName(received));
  stop->close();
}

}  // namespace

void startSignalWatcher(std::shared_ptr<StopChannel> stop) {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // The watcher may still be waiting when the process ends; it owns a share of the channel.
  std::thread(watchSignals, signals, std::move(stop)).detach();
}

}  // namespace nimbrel
