#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace nimbrel {

// Appends to `buffer` what the peer sends next, waiting for some when nothing has arrived yet.
// True when bytes were appended, false when the peer has closed the connection; an error is the
// transport's own.
using ReceiveBytes = std::function<Result<bool>(std::string& buffer)>;

// How reading a head ended.
enum class HeadEnd {
  kComplete,
  kTooLarge,  // more than the limit arrived without the blank line that ends a head
  kClosed,    // the peer closed the connection before the head was whole
};

struct HeadRead {
  HeadEnd end = HeadEnd::kClosed;
  std::string head;  // when complete: the start line and header lines, without the blank line
};

// Reads the head of one HTTP message (a request, or the answer to an upgrade) off a connection:
// receives into `buffer` until it holds the blank line that ends the head ("\r\n\r\n", or with
// bare line feeds in any mixture, "\n\n"), then takes the head and that line out of `buffer`. The
// bytes after it (a body, the first frames, the next request) stay in `buffer` for whoever reads
// next, and a buffer that already holds a whole head is not read from at all. Once more than
// `maxSize` bytes are buffered without the end of a head, reading stops with kTooLarge: a peer
// cannot make us hold more than that.
Result<HeadRead> readHead(std::string& buffer, std::size_t maxSize, const ReceiveBytes& receive);

}  // namespace nimbrel
