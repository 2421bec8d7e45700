#include "platform/permessage_deflate.h"

#include <zlib.h>

#include <array>

namespace nimbrel {
namespace {

constexpr int kRawDeflateWindowBits = -15;
constexpr std::string_view kFlushTail("\x00\x00\xff\xff", 4);

Bytef* input(std::string_view bytes) {
  return reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
}

}  // namespace

Result<std::string> deflateMessage(std::string_view message) {
  z_stream stream{};
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kRawDeflateWindowBits, 8,
                   Z_DEFAULT_STRATEGY) != Z_OK) {
    return Error{"permessage-deflate: deflateInit2 failed"};
  }
  stream.next_in = input(message);
  stream.avail_in = static_cast<uInt>(message.size());
  std::string compressed;
  std::array<char, 4096> chunk;
  int status = Z_OK;
  do {
    stream.next_out = reinterpret_cast<Bytef*>(chunk.data());
    stream.avail_out = static_cast<uInt>(chunk.size());
    status = deflate(&stream, Z_SYNC_FLUSH);
    compressed.append(chunk.data(), chunk.size() - stream.avail_out);
  } while (status == Z_OK && stream.avail_out == 0);
  deflateEnd(&stream);
  if (status != Z_OK && status != Z_BUF_ERROR) return Error{"permessage-deflate: deflate failed"};
  if (!compressed.ends_with(kFlushTail)) return Error{"permessage-deflate: unexpected flush"};
  compressed.resize(compressed.size() - kFlushTail.size());
  return compressed;
}

Result<std::string> inflateMessage(std::string_view compressed, std::size_t maxSize) {
  z_stream stream{};
  if (inflateInit2(&stream, kRawDeflateWindowBits) != Z_OK) {
    return Error{"permessage-deflate: inflateInit2 failed"};
  }
  const std::string data = std::string(compressed) + std::string(kFlushTail);
  stream.next_in = input(data);
  stream.avail_in = static_cast<uInt>(data.size());
  std::string message;
  std::array<char, 4096> chunk;
  int status = Z_OK;
  do {
    stream.next_out = reinterpret_cast<Bytef*>(chunk.data());
    stream.avail_out = static_cast<uInt>(chunk.size());
    status = inflate(&stream, Z_SYNC_FLUSH);
    message.append(chunk.data(), chunk.size() - stream.avail_out);
    if (message.size() > maxSize) {
      inflateEnd(&stream);
      return Error{"permessage-deflate: message too large"};
    }
  } while (status == Z_OK && (stream.avail_in > 0 || stream.avail_out == 0));
  inflateEnd(&stream);
  // A final block may end the stream before the appended flush tail; that is fine.
  const bool complete =
      status == Z_STREAM_END || ((status == Z_OK || status == Z_BUF_ERROR) && stream.avail_in == 0);
  if (!complete) return Error{"permessage-deflate: invalid compressed data"};
  return message;
}

}  // namespace nimbrel
