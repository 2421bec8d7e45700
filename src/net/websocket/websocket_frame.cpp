/*
 * Turns frames into wire bytes and wire bytes back into frames. The encoder is a pure function,
 * while the decoder keeps unread bytes in a buffer that feed() fills and next() drains one frame
 * at a time. Each call to next() parses from the front of that buffer and removes bytes only once
 * a whole frame is there, so a partial frame costs nothing but a repeated header parse.
 */
#include "net/websocket/websocket_frame.h"

namespace nimbrel {
namespace {

bool isControlOpcode(Opcode opcode) {
  return static_cast<std::uint8_t>(opcode) >= 0x8;
}

bool isKnownOpcode(std::uint8_t value) {
  // Leaves out 0x3 to 0x7 and 0xB to 0xF, so the cast to Opcode in next() yields only named
  // values.
  return value <= 0x2 || (value >= 0x8 && value <= 0xA);
}

constexpr std::size_t kMaxControlPayload = 125;

}  // namespace

std::string encodeFrame(const Frame& frame, const std::optional<MaskingKey>& mask) {
  std::string bytes;
  const std::size_t size = frame.payload.size();
  // 14 is the longest header: 2 fixed bytes, 8 of extended length and 4 of mask.
  bytes.reserve(14 + size);
  bytes.push_back(static_cast<char>((frame.fin ? 0x80 : 0) | (frame.rsv1 ? 0x40 : 0) |
                                    static_cast<std::uint8_t>(frame.opcode)));
  const std::uint8_t maskBit = mask ? 0x80 : 0;
  if (size < 126) {
    bytes.push_back(static_cast<char>(maskBit | size));
  } else if (size <= 0xFFFF) {
    // 126 marks a 16-bit big-endian length: 300 is written as 126, 0x01, 0x2C.
    bytes.push_back(static_cast<char>(maskBit | 126));
    bytes.push_back(static_cast<char>(size >> 8));
    bytes.push_back(static_cast<char>(size & 0xFF));
  } else {
    bytes.push_back(static_cast<char>(maskBit | 127));
    for (int shift = 56; shift >= 0; shift -= 8) {
      bytes.push_back(static_cast<char>((static_cast<std::uint64_t>(size) >> shift) & 0xFF));
    }
  }
  if (!mask) return bytes + frame.payload;
  bytes.append(reinterpret_cast<const char*>(mask->data()), mask->size());
  const std::size_t start = bytes.size();
  bytes += frame.payload;
  for (std::size_t i = 0; i < size; ++i) bytes[start + i] ^= static_cast<char>((*mask)[i % 4]);
  return bytes;
}

FrameDecoder::FrameDecoder(Side side, std::size_t maxPayload, bool allowRSV1)
    : side_(side), maxPayload_(maxPayload), allowRSV1_(allowRSV1) {}

Result<std::optional<Frame>> FrameDecoder::next() {
  if (buffer_.size() < 2) return std::optional<Frame>();
  // The unsigned cast keeps bytes from 0x80 up from sign-extending when they are shifted into the
  // length.
  const auto byte = [this](std::size_t i) { return static_cast<std::uint8_t>(buffer_[i]); };
  const std::uint8_t first = byte(0);
  const std::uint8_t second = byte(1);
  Frame frame;
  frame.fin = (first & 0x80) != 0;
  frame.rsv1 = (first & 0x40) != 0;
  if ((first & 0x30) != 0 || (frame.rsv1 && !allowRSV1_)) {
    return Error{"websocket: reserved bits set", ErrorKind::kMalformed};
  }
  if (!isKnownOpcode(first & 0x0F))
    return Error{"websocket: unknown opcode", ErrorKind::kMalformed};
  frame.opcode = static_cast<Opcode>(first & 0x0F);
  const bool masked = (second & 0x80) != 0;
  // Equal only when a server reads a masked frame or a client an unmasked one.
  if (masked != (side_ == Side::kServer)) {
    return Error{masked ? "websocket: masked frame from server" : "websocket: unmasked frame",
                 ErrorKind::kMalformed};
  }

  std::uint64_t size = second & 0x7F;
  std::size_t offset = 2;
  if (size >= 126) {
    const std::size_t lengthBytes = size == 126 ? 2 : 8;
    if (buffer_.size() < offset + lengthBytes) return std::optional<Frame>();
    // Drops the 126 or 127 marker, which must not leak into the sum.
    size = 0;
    for (std::size_t i = 0; i < lengthBytes; ++i) size = (size << 8) | byte(offset + i);
    offset += lengthBytes;
    // RFC 6455 §5.2: "the minimal number of bytes MUST be used to encode the length", and the
    // most significant bit of the 64-bit form MUST be 0.
    const bool minimal = lengthBytes == 2 ? size >= 126 : size > 0xFFFF && size >> 63 == 0;
    if (!minimal) return Error{"websocket: non-minimal payload length", ErrorKind::kMalformed};
  }
  if (isControlOpcode(frame.opcode) && (size > kMaxControlPayload || !frame.fin || frame.rsv1)) {
    return Error{"websocket: invalid control frame", ErrorKind::kMalformed};
  }
  // Tested before waiting for the payload, so an oversized frame fails as soon as its length is
  // readable.
  if (size > maxPayload_) return Error{"websocket: frame too large", ErrorKind::kTooLarge};

  MaskingKey mask{};
  if (masked) {
    if (buffer_.size() < offset + 4) return std::optional<Frame>();
    for (std::size_t i = 0; i < 4; ++i) mask[i] = byte(offset + i);
    offset += 4;
  }
  if (buffer_.size() < offset + size) return std::optional<Frame>();
  frame.payload = buffer_.substr(offset, size);
  if (masked) {
    for (std::size_t i = 0; i < frame.payload.size(); ++i) {
      frame.payload[i] ^= static_cast<char>(mask[i % 4]);
    }
  }
  // Bytes past this frame stay as the start of the next, so one feed() may need several calls to
  // next().
  buffer_.erase(0, offset + size);
  return std::optional<Frame>(std::move(frame));
}

}  // namespace nimbrel
