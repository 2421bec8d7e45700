#include "net/http/gzip_decoder.h"

#include <algorithm>
#include <array>

namespace nimbrel {

GzipDecoder::GzipDecoder() {
  // 16 + MAX_WBITS: the gzip wrapper only, never a zlib or raw stream.
  ready_ = inflateInit2(&stream_, 16 + MAX_WBITS) == Z_OK;
  if (!ready_) message_ = "cannot start a gzip decoder";
}

GzipDecoder::~GzipDecoder() {
  if (ready_) inflateEnd(&stream_);
}

GzipDecoder::Outcome GzipDecoder::feed(std::string_view input, std::string& output,
                                       std::size_t maxOutput) {
  if (!ready_ || failed_) return Outcome::kInvalid;
  if (input.empty()) return Outcome::kOk;
  started_ = true;
  stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  stream_.avail_in = static_cast<uInt>(input.size());  // libcurl hands over at most 16 KiB
  std::array<char, 16 * 1024> buffer;
  for (;;) {
    if (memberEnded_) {
      if (stream_.avail_in == 0) return Outcome::kOk;
      // Another member follows.
      inflateReset(&stream_);
      memberEnded_ = false;
    }
    stream_.next_out = reinterpret_cast<Bytef*>(buffer.data());
    stream_.avail_out = static_cast<uInt>(buffer.size());
    const int result = inflate(&stream_, Z_NO_FLUSH);
    const std::size_t produced = buffer.size() - stream_.avail_out;
    if (produced > maxOutput - std::min(maxOutput, output.size())) {
      failed_ = true;
      return Outcome::kTooLarge;
    }
    output.append(buffer.data(), produced);
    if (result == Z_STREAM_END) {
      memberEnded_ = true;
      continue;
    }
    if (result == Z_BUF_ERROR) return Outcome::kOk;  // no progress: it needs more input
    if (result != Z_OK) {
      failed_ = true;
      message_ = stream_.msg != nullptr ? stream_.msg : "corrupt data";
      return Outcome::kInvalid;
    }
    // Input used up and the buffer not filled: nothing is pending inside zlib.
    if (stream_.avail_in == 0 && stream_.avail_out != 0) return Outcome::kOk;
  }
}

}  // namespace nimbrel
