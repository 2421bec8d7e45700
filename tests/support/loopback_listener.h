#pragma once

#include <string>

#include "net/http/http_head_reader.h"

namespace nimbrel::testing {

// A listening TCP socket on 127.0.0.1 at a port the kernel chose, for the fakes and for tests that
// need a peer which accepts (or never accepts). Closed when the object goes. Throws
// std::runtime_error when it cannot listen: no test can go on without its peer. With `port`, at
// that port (SO_REUSEADDR: a peer that just left it may still hold connections there in TIME_WAIT).
class LoopbackListener {
 public:
  explicit LoopbackListener(int backlog = 64, int port = 0);
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  int fd() const { return fd_; }
  int port() const { return port_; }
  std::string address() const;  // "127.0.0.1:PORT"

  // The next connection (close-on-exec), or -1.
  int accept() const;

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A TCP connection to 127.0.0.1:`port`, or -1 when it is refused. With `nonBlocking` the connect
// is only started, for a test that fills a listener's backlog.
int connectToLoopback(int port, bool nonBlocking = false);

// Appends what arrives next on the connection `fd`; false when the peer has closed or the
// connection failed. The receive step for readHead in the fakes.
ReceiveBytes receiveFromSocket(int fd);

// A TCP port on 127.0.0.1 that was free a moment ago, for a peer that must be told its port.
int freeLoopbackPort();

}  // namespace nimbrel::testing
