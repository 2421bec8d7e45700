// The HTTP client's handling of what a metadata service or a proxy answers: status lines, header
// blocks, interim answers, redirects (followed to further answers), chunked and gzip bodies, and
// bodies that grow past the limit as they come or as they unpack.
//
// The client is driven through its public interface against a peer in this process that answers
// each request with the next piece of the input, on 127.0.0.1, and that is also named as the
// proxy, so that a redirect to any other host comes back to it. A redirect may still name another
// port of 127.0.0.1 or ::1: run this target only inside a network namespace with nothing but
// loopback (scripts/run-fuzz does, through tests/run-in-loopback-namespace).
//
// Input: the first byte chooses the method (bit 0: PUT) and whether the body is read (bit 1:
// skipped); the rest is the answers, separated by "\n#next\n", the last one repeating.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fuzz_support.h"
#include "platform/http_client.h"

using nimbrel::fuzz::check;

namespace {

constexpr std::string_view kSeparator = "\n#next\n";
constexpr std::size_t kMaxRequestHead = 64 * 1024;
// Ten redirects are followed, so one request makes at most eleven.
constexpr int kMaxRequests = 11;

// The peer: one thread that accepts a connection, reads one request head, writes the answer for
// that request and closes, so that every answer ends where its bytes end.
class ScriptedPeer {
 public:
  ScriptedPeer() {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    const int yes = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener_, 16) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      nimbrel::fuzz::fail("the scripted peer cannot listen on 127.0.0.1");
    }
    port_ = ntohs(address.sin_port);
    std::thread([this] { serve(); }).detach();
  }

  std::string base() const { return "127.0.0.1:" + std::to_string(port_); }

  void script(std::vector<std::string> answers) {
    std::lock_guard lock(mutex_);
    answers_ = std::move(answers);
    served_ = 0;
  }

  int served() const {
    std::lock_guard lock(mutex_);
    return served_;
  }

 private:
  void serve() {
    for (;;) {
      const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::string head;
      char chunk[4096];
      while (head.find("\r\n\r\n") == std::string::npos && head.size() < kMaxRequestHead) {
        pollfd entry{fd, POLLIN, 0};
        if (poll(&entry, 1, 2000) <= 0) break;
        const ssize_t received = recv(fd, chunk, sizeof chunk, 0);
        if (received <= 0) break;
        head.append(chunk, static_cast<std::size_t>(received));
      }
      std::string answer;
      {
        std::lock_guard lock(mutex_);
        if (!answers_.empty()) {
          answer = answers_[std::min<std::size_t>(served_, answers_.size() - 1)];
        }
        ++served_;
      }
      std::string_view rest = answer;
      while (!rest.empty()) {
        const ssize_t sent = send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (sent <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(sent));
      }
      shutdown(fd, SHUT_WR);
      close(fd);
    }
  }

  int listener_ = -1;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::vector<std::string> answers_;
  int served_ = 0;
};

ScriptedPeer& peer() {
  static ScriptedPeer* scripted = new ScriptedPeer();  // lives as long as the process
  return *scripted;
}

// An error text goes into the log: one line, valid UTF-8, no control character.
void checkErrorText(const std::string& message) {
  check(!message.empty(), "a failure says why");
  check(nimbrel::fuzz::isValidUTF8(message), "an error text is valid UTF-8", message);
  for (const unsigned char c : message) {
    check(c >= 0x20 && c != 0x7F, "an error text holds no control character", message);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool put = (data[0] & 1) != 0;
  const auto body =
      (data[0] & 2) != 0 ? nimbrel::BodyHandling::kSkip : nimbrel::BodyHandling::kRead;
  std::vector<std::string> answers;
  std::string_view rest = nimbrel::fuzz::asText(data + 1, size - 1);
  for (;;) {
    const std::size_t end = rest.find(kSeparator);
    answers.emplace_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + kSeparator.size());
  }

  ScriptedPeer& scripted = peer();
  scripted.script(std::move(answers));
  const std::string proxy = "http://" + scripted.base();
  nimbrel::HttpClient client(std::chrono::seconds(2), [proxy](std::string_view name) {
    return name == "HTTP_PROXY" || name == "HTTPS_PROXY" ? proxy : std::string();
  });
  const std::string url = "http://" + scripted.base() + "/latest/meta-data/instance-id";
  const nimbrel::Result<nimbrel::HttpResponse> response =
      put ? client.put(url, {{"x-aws-ec2-metadata-token-ttl-seconds", "21600"}}, body)
          : client.get(url, {{"X-aws-ec2-metadata-token", "token"}}, body);

  check(scripted.served() <= kMaxRequests, "at most ten redirects are followed");
  if (!response.ok()) {
    checkErrorText(response.error().message);
    return 0;
  }
  check(response.value().status >= 100 && response.value().status <= 999,
        "a status is three digits");
  check(response.value().body.size() <= nimbrel::kMaxResponseBody,
        "no body over the limit is ever returned");
  if (body == nimbrel::BodyHandling::kSkip) {
    check(response.value().body.empty(), "a skipped body is never read");
  }
  if (response.value().status != 200) {
    check(response.value().body.empty(), "only the body of a 200 is read");
  }
  return 0;
}
