#include "base/line_output.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <string>

namespace nimbrel {
namespace {

class DescriptorOutput : public LineOutput {
 public:
  explicit DescriptorOutput(int fd) : wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    struct stat status {};
    if (fstat(fd, &status) == 0) {
      socket_ = S_ISSOCK(status.st_mode);
      if (S_ISFIFO(status.st_mode) || S_ISCHR(status.st_mode)) {
        const std::string path = "/proc/self/fd/" + std::to_string(fd);
        own_ = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
      }
    }
    fd_ = own_ >= 0 ? own_ : fd;
  }
  ~DescriptorOutput() override {
    if (own_ >= 0) close(own_);
    if (wake_ >= 0) close(wake_);
  }
  DescriptorOutput(const DescriptorOutput&) = delete;
  DescriptorOutput& operator=(const DescriptorOutput&) = delete;

  bool write(std::string_view text) override {
    const bool waitsByItself = own_ < 0 && !socket_;
    while (!text.empty()) {
      // A descriptor that would block (a pipe that could not be opened again) is written only
      // when poll() says there is room, and no more than a pipe then takes at once.
      if (waitsByItself && !waitForRoom()) return false;
      const std::size_t size =
          waitsByItself ? std::min<std::size_t>(text.size(), PIPE_BUF) : text.size();
      const ssize_t written = socket_ ? send(fd_, text.data(), size, MSG_DONTWAIT | MSG_NOSIGNAL)
                                      : ::write(fd_, text.data(), size);
      if (written > 0) {
        text.remove_prefix(static_cast<std::size_t>(written));
      } else if (written < 0 && errno == EINTR) {
        continue;
      } else if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (!waitsByItself && !waitForRoom()) return false;
      } else {
        return false;
      }
    }
    return true;
  }

  void interrupt() override {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t ignored = ::write(wake_, &one, sizeof one);
  }

 private:
  // True when there is room; false when the reader is gone, or when there is none and a stop
  // interrupted the wait (an output with room is still written after it).
  bool waitForRoom() const {
    pollfd entries[2] = {{fd_, POLLOUT, 0}, {wake_, POLLIN, 0}};
    for (;;) {
      const int ready = poll(entries, 2, -1);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return false;
      if ((entries[0].revents & POLLOUT) != 0) return true;
      if (entries[0].revents != 0 || entries[1].revents != 0) return false;
    }
  }

  int fd_ = -1;
  int own_ = -1;
  int wake_ = -1;
  bool socket_ = false;
};

}  // namespace

std::shared_ptr<LineOutput> descriptorOutput(int fd) {
  return std::make_shared<DescriptorOutput>(fd);
}

}  // namespace nimbrel
