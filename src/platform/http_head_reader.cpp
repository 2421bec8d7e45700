#include "platform/http_head_reader.h"

#include <string_view>

namespace nimbrel {

Result<HeadRead> readHead(std::string& buffer, std::size_t maxSize, const ReceiveBytes& receive) {
  constexpr std::string_view kEndOfHead = "\r\n\r\n";
  std::size_t searchFrom = 0;
  for (;;) {
    const std::size_t end = buffer.find(kEndOfHead, searchFrom);
    if (end != std::string::npos) {
      HeadRead read{HeadEnd::kComplete, buffer.substr(0, end)};
      buffer.erase(0, end + kEndOfHead.size());
      return read;
    }
    if (buffer.size() > maxSize) return HeadRead{HeadEnd::kTooLarge, {}};
    // The end may straddle what we have and what comes next: look again at the last three bytes.
    searchFrom = buffer.size() < kEndOfHead.size() ? 0 : buffer.size() - (kEndOfHead.size() - 1);
    Result<bool> received = receive(buffer);
    if (!received.ok()) return received.error();
    if (!received.value()) return HeadRead{HeadEnd::kClosed, {}};
  }
}

}  // namespace nimbrel
