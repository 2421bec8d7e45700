#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace nimbrel {

enum class Opcode : std::uint8_t {
  kContinuation = 0x0,
  kText = 0x1,
  kBinary = 0x2,
  kClose = 0x8,
  kPing = 0x9,
  kPong = 0xA,
};

// One RFC 6455 frame, payload unmasked.
struct Frame {
  bool fin = true;
  bool rsv1 = false;  // set on the first frame of a compressed message
  Opcode opcode = Opcode::kText;
  std::string payload;
};

using MaskingKey = std::array<std::uint8_t, 4>;

// The frame's bytes: header with the shortest length form (7, 16 or 64 bits), the masking key when
// there is one, and the payload masked with it. Clients mask every frame; servers never do.
std::string encodeFrame(const Frame& frame, const std::optional<MaskingKey>& mask);

// Splits a message into frames of at most `maxPayload` bytes: the first carries `opcode` (and
// `rsv1`), the others are continuation frames, only the last has FIN. An empty message is one
// empty frame.
template <typename Visit>
void fragmentMessage(std::string_view message, Opcode opcode, bool rsv1, std::size_t maxPayload,
                     Visit&& visit) {
  std::size_t offset = 0;
  do {
    const std::size_t size = std::min(maxPayload, message.size() - offset);
    Frame frame;
    frame.opcode = offset == 0 ? opcode : Opcode::kContinuation;
    frame.rsv1 = offset == 0 && rsv1;
    frame.payload = std::string(message.substr(offset, size));
    offset += size;
    frame.fin = offset == message.size();
    visit(frame);
  } while (offset < message.size());
}

// Reads frames from a byte stream that arrives in pieces of any size. Checks what a frame alone
// shows: reserved bits (RSV1 only when allowed), known opcodes, control frames short and final,
// the mask as the side requires, the minimal length form and the size limit.
class FrameDecoder {
 public:
  enum class Side { kServer, kClient };  // the side that reads: a server needs masked frames
  FrameDecoder(Side side, std::size_t maxPayload, bool allowRSV1 = false);

  void feed(std::string_view bytes) { buffer_.append(bytes); }
  void allowRSV1(bool allowed) { allowRSV1_ = allowed; }

  // The next whole frame, nothing when more bytes are needed, or the protocol error.
  Result<std::optional<Frame>> next();

 private:
  Side side_;
  std::size_t maxPayload_;
  bool allowRSV1_;
  std::string buffer_;
};

}  // namespace nimbrel
