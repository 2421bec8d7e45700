/*
 * Opens, accepts and reads plain TCP connections on the loopback address. Listener and client side
 * build their socket address with the same helper, and a listener given port 0 learns its real
 * port from the kernel before its constructor returns. Descriptors handed out by accept and
 * connectToLoopback belong to the caller, who closes them.
 */
#include "support/loopback_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace nimbrel::testing {
namespace {

sockaddr_in loopbackAddress(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  return address;
}

}  // namespace

LoopbackListener::LoopbackListener(int backlog, int port) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = loopbackAddress(port);
  socklen_t length = sizeof address;
  const int reuse = 1;
  // The steps run in this order and stop at the first failure. SO_REUSEADDR has to be set before
  // bind to count, and getsockname overwrites the address with the port actually bound.
  if (fd_ < 0 || setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) != 0 ||
      bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(fd_, backlog) != 0 ||
      getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    // The reason is saved first because close may change errno. The destructor does not run for a
    // constructor that throws, so the descriptor is closed here.
    const std::string reason = std::strerror(errno);
    if (fd_ >= 0) close(fd_);
    throw std::runtime_error("cannot listen on 127.0.0.1: " + reason);
  }
  port_ = ntohs(address.sin_port);
}

LoopbackListener::~LoopbackListener() {
  close(fd_);
}

std::string LoopbackListener::address() const {
  return "127.0.0.1:" + std::to_string(port_);
}

int LoopbackListener::accept() const {
  return accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
}

int connectToLoopback(int port, bool nonBlocking) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), 0);
  if (fd < 0) return -1;
  const sockaddr_in address = loopbackAddress(port);
  // A non-blocking connect normally reports EINPROGRESS, which counts as started; the caller gets
  // the descriptor before the handshake is known to have succeeded.
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 &&
      !(nonBlocking && errno == EINPROGRESS)) {
    close(fd);
    return -1;
  }
  return fd;
}

int freeLoopbackPort() {
  // The temporary listener closes as this returns, so the port is not reserved and another process
  // could take it.
  return LoopbackListener(1).port();
}

ReceiveBytes receiveFromSocket(int fd) {
  return [fd](std::string& into) -> Result<bool> {
    char chunk[4096];
    const ssize_t received = recv(fd, chunk, sizeof chunk, 0);
    // End of stream (0) and a failed read (-1) both come back as false, never as an Error.
    if (received <= 0) return false;
    into.append(chunk, static_cast<std::size_t>(received));
    return true;
  };
}

}  // namespace nimbrel::testing
