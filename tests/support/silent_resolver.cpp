#include "support/silent_resolver.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace nimbrel::testing {
namespace {

constexpr const char* kSystemConfiguration = "/etc/resolv.conf";

}  // namespace

SilentResolver::SilentResolver(std::chrono::seconds answerWait) {
  socket_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(53);
  if (socket_ < 0 || bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    throw std::runtime_error("silent resolver: cannot bind 127.0.0.1:53");
  }

  char path[] = "/tmp/nimbrel-resolv-XXXXXX";
  const int file = mkstemp(path);
  if (file < 0) throw std::runtime_error("silent resolver: cannot create a resolv.conf");
  configuration_ = path;
  const std::string text =
      "nameserver 127.0.0.1\noptions attempts:1 timeout:" + std::to_string(answerWait.count()) +
      "\n";
  const bool written = write(file, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(file);

  // Private first, so that the mount below cannot travel back to the namespace we came from.
  if (!written || unshare(CLONE_NEWNS) != 0 ||
      mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount(configuration_.c_str(), kSystemConfiguration, nullptr, MS_BIND, nullptr) != 0) {
    throw std::runtime_error("silent resolver: cannot mount a resolv.conf of its own");
  }
}

SilentResolver::~SilentResolver() {
  umount2(kSystemConfiguration, MNT_DETACH);
  unlink(configuration_.c_str());
  close(socket_);
}

bool SilentResolver::waitForQuery(std::chrono::milliseconds timeout) const {
  pollfd entry{socket_, POLLIN, 0};
  return poll(&entry, 1, static_cast<int>(timeout.count())) > 0;
}

}  // namespace nimbrel::testing
