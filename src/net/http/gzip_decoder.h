#pragma once

#include <zlib.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace nimbrel {

// Decodes a gzip-coded body as it arrives, piece by piece, never holding more than the caller's
// limit: a few bytes that would unpack to gigabytes stop at the limit, after work in proportion
// to it. Members that follow one another (as gzip allows) are decoded one after the other.
class GzipDecoder {
 public:
  enum class Outcome { kOk, kTooLarge, kInvalid };

  GzipDecoder();
  ~GzipDecoder();
  GzipDecoder(const GzipDecoder&) = delete;
  GzipDecoder& operator=(const GzipDecoder&) = delete;

  // Appends to `output` what `input` decodes to. kTooLarge as soon as `output` would grow past
  // `maxOutput` bytes (what is appended stays within it); kInvalid for data that is not gzip
  // (message() says why). After either, nothing more is decoded.
  Outcome feed(std::string_view input, std::string& output, std::size_t maxOutput);

  // Whether the data fed so far ends where a member ends (or nothing was fed): anything else is
  // a body cut short.
  bool complete() const { return !started_ || memberEnded_; }

  std::string message() const { return message_; }

 private:
  z_stream stream_{};
  bool ready_ = false;
  bool started_ = false;
  bool memberEnded_ = false;
  bool failed_ = false;
  std::string message_;
};

}  // namespace nimbrel
