/*
 * Serves a single connection on a background thread: it reads the request head, sends the prepared
 * bytes whatever the request was, then discards input until the client closes.
 */
#include "support/one_answer_proxy.h"

#include <sys/socket.h>
#include <unistd.h>

#include "net/http/http_head_reader.h"

namespace nimbrel::testing {

OneAnswerProxy::OneAnswerProxy(std::string answer) {
  thread_ = std::thread([this, answer = std::move(answer)] {
    const int fd = listener_.accept();
    if (fd < 0) return;
    const auto receive = [fd](std::string& into) -> Result<bool> {
      char buffer[1024];
      const ssize_t received = recv(fd, buffer, sizeof buffer, 0);
      if (received <= 0) return false;
      into.append(buffer, static_cast<std::size_t>(received));
      return true;
    };
    std::string input;
    (void)readHead(input, 64 * 1024, receive);
    (void)!send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
    // Reading on keeps the connection open until the client has left; the lambda never returns an
    // Error, so value() is always there.
    while (receive(input).value()) {
    }
    close(fd);
  });
}

OneAnswerProxy::~OneAnswerProxy() {
  shutdown(listener_.fd(), SHUT_RDWR);  // ends an accept that is still waiting
  // If a client was accepted, the join lasts until that client closes its connection.
  if (thread_.joinable()) thread_.join();
}

}  // namespace nimbrel::testing
