#include "net/http/http_head_reader.h"

#include <optional>
#include <string_view>

namespace nimbrel {

namespace {

struct EndOfHead {
  std::size_t headSize;   // the head without the line ending of its last line
  std::size_t totalSize;  // the head, that line ending and the blank line
};

// The blank line that ends a head: a line feed, then an optional carriage return and a line feed.
// Lines may end in CRLF or in a bare LF (RFC 9112 lets a recipient take a bare LF as a line end),
// and a peer may mix them. Looks from `searchFrom` on.
std::optional<EndOfHead> findEndOfHead(std::string_view buffer, std::size_t searchFrom) {
  for (std::size_t at = buffer.find('\n', searchFrom); at != std::string_view::npos;
       at = buffer.find('\n', at + 1)) {
    std::size_t next = at + 1;
    if (next < buffer.size() && buffer[next] == '\r') ++next;
    if (next >= buffer.size() || buffer[next] != '\n') continue;
    const std::size_t headSize = at > 0 && buffer[at - 1] == '\r' ? at - 1 : at;
    return EndOfHead{headSize, next + 1};
  }
  return std::nullopt;
}

}  // namespace

Result<HeadRead> readHead(std::string& buffer, std::size_t maxSize, const ReceiveBytes& receive) {
  std::size_t searchFrom = 0;
  for (;;) {
    if (const std::optional<EndOfHead> end = findEndOfHead(buffer, searchFrom)) {
      HeadRead read{HeadEnd::kComplete, buffer.substr(0, end->headSize)};
      buffer.erase(0, end->totalSize);
      return read;
    }
    if (buffer.size() > maxSize) return HeadRead{HeadEnd::kTooLarge, {}};
    // The end may straddle what we have and what comes next ("\n" + "\r\n"): look again at the
    // last two bytes.
    searchFrom = buffer.size() < 2 ? 0 : buffer.size() - 2;
    Result<bool> received = receive(buffer);
    if (!received.ok()) return received.error();
    if (!received.value()) return HeadRead{HeadEnd::kClosed, {}};
  }
}

}  // namespace nimbrel
