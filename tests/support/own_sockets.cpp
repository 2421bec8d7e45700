/*
 * Walks the process's open descriptors and asks each for its peer address, which finds a socket
 * that other code opened without handing it out.
 */
#include "support/own_sockets.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <string>

namespace nimbrel::testing {

int ownSocketConnectedTo(int port) {
  DIR* descriptors = opendir("/proc/self/fd");
  if (descriptors == nullptr) return -1;
  int found = -1;
  while (const dirent* entry = readdir(descriptors)) {
    if (entry->d_name[0] == '.') continue;
    const int fd = std::atoi(entry->d_name);
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    // Fails for files, pipes and unconnected sockets, the directory's own descriptor among them.
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) continue;
    if (peer.sin_family == AF_INET && ntohs(peer.sin_port) == port &&
        peer.sin_addr.s_addr == htonl(INADDR_LOOPBACK)) {
      found = fd;
      break;
    }
  }
  closedir(descriptors);
  return found;
}

}  // namespace nimbrel::testing
