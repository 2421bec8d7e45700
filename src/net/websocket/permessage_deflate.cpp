#include "net/websocket/permessage_deflate.h"

#include <zlib.h>

#include <algorithm>
#include <array>

namespace nimbrel {
namespace {

constexpr int kRawDeflateWindowBits = -15;
constexpr std::string_view kFlushTail("\x00\x00\xff\xff", 4);

Bytef* input(std::string_view bytes) {
  return reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
}

// Hands the next piece of `rest` to zlib once it has used up the previous one: zlib counts its
// input in 32 bits, so a longer text goes in pieces of at most `maxInput` bytes.
void feedNextPiece(z_stream& stream, std::string_view& rest, std::size_t maxInput) {
  if (stream.avail_in != 0 || rest.empty()) return;
  const std::size_t piece = std::min({rest.size(), maxInput, kMaxZlibInput});
  stream.next_in = input(rest.substr(0, piece));
  stream.avail_in = static_cast<uInt>(piece);
  rest.remove_prefix(piece);
}

}  // namespace

Result<std::string> deflateMessage(std::string_view message, std::size_t maxInput) {
  z_stream stream{};
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kRawDeflateWindowBits, 8,
                   Z_DEFAULT_STRATEGY) != Z_OK) {
    return Error{"permessage-deflate: deflateInit2 failed", ErrorKind::kResources};
  }
  std::string_view rest = message;
  std::string compressed;
  std::array<char, 4096> chunk;
  int status = Z_OK;
  for (;;) {
    feedNextPiece(stream, rest, maxInput);
    // Only the last piece is flushed, so the pieces leave no trace in what goes on the wire.
    const int flush = rest.empty() ? Z_SYNC_FLUSH : Z_NO_FLUSH;
    stream.next_out = reinterpret_cast<Bytef*>(chunk.data());
    stream.avail_out = static_cast<uInt>(chunk.size());
    status = deflate(&stream, flush);
    compressed.append(chunk.data(), chunk.size() - stream.avail_out);
    if (status != Z_OK) break;
    const bool flushed = flush == Z_SYNC_FLUSH && stream.avail_in == 0 && stream.avail_out != 0;
    if (flushed) break;
  }
  deflateEnd(&stream);
  if (status != Z_OK && status != Z_BUF_ERROR)
    return Error{"permessage-deflate: deflate failed", ErrorKind::kOther};
  if (!compressed.ends_with(kFlushTail))
    return Error{"permessage-deflate: unexpected flush", ErrorKind::kOther};
  compressed.resize(compressed.size() - kFlushTail.size());
  return compressed;
}

Result<std::string> inflateMessage(std::string_view compressed, std::size_t maxSize,
                                   std::size_t maxInput) {
  z_stream stream{};
  if (inflateInit2(&stream, kRawDeflateWindowBits) != Z_OK) {
    return Error{"permessage-deflate: inflateInit2 failed", ErrorKind::kResources};
  }
  const std::string data = std::string(compressed) + std::string(kFlushTail);
  std::string_view rest = data;
  std::string message;
  std::array<char, 4096> chunk;
  int status = Z_OK;
  for (;;) {
    feedNextPiece(stream, rest, maxInput);
    stream.next_out = reinterpret_cast<Bytef*>(chunk.data());
    stream.avail_out = static_cast<uInt>(chunk.size());
    status = inflate(&stream, Z_SYNC_FLUSH);
    message.append(chunk.data(), chunk.size() - stream.avail_out);
    if (message.size() > maxSize) {
      inflateEnd(&stream);
      return Error{"permessage-deflate: message too large", ErrorKind::kTooLarge};
    }
    if (status != Z_OK) break;
    if (stream.avail_in == 0 && rest.empty() && stream.avail_out != 0) break;
  }
  inflateEnd(&stream);
  // A final block may end the stream before the appended flush tail; that is fine.
  const bool complete = status == Z_STREAM_END || ((status == Z_OK || status == Z_BUF_ERROR) &&
                                                   stream.avail_in == 0 && rest.empty());
  if (!complete) return Error{"permessage-deflate: invalid compressed data", ErrorKind::kMalformed};
  return message;
}

}  // namespace nimbrel
