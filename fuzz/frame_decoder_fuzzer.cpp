// The WebSocket frame decoder on an arbitrary byte stream, read by both sides, and the
// permessage-deflate inflater on arbitrary data.
//
// The first input byte shapes the run: its low six bits plus one give the size of the pieces the
// stream arrives in, bit 6 allows RSV1. The rest is the stream. Every frame the decoder hands
// out must keep the rules it checks, and encoding it again (with the masking key it arrived with)
// must give exactly the bytes it was read from.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "fuzz_support.h"
#include "net/websocket/permessage_deflate.h"
#include "net/websocket/websocket_frame.h"

using nimbrel::Frame;
using nimbrel::FrameDecoder;
using nimbrel::MaskingKey;
using nimbrel::Opcode;
using nimbrel::Result;
using nimbrel::fuzz::check;

namespace {

constexpr std::size_t kMaxPayload = 64 * 1024;
constexpr std::size_t kMaxInflatedSize = 1024 * 1024;

bool isControl(Opcode opcode) {
  return static_cast<std::uint8_t>(opcode) >= 0x8;
}

// Checks one frame read from `stream` at `offset`, and returns the offset after it.
std::size_t checkFrame(const Frame& frame, FrameDecoder::Side side, bool allowRSV1,
                       std::string_view stream, std::size_t offset) {
  check(frame.payload.size() <= kMaxPayload, "payload within the limit");
  check(allowRSV1 || !frame.rsv1, "RSV1 only when allowed");
  if (isControl(frame.opcode)) {
    check(frame.fin && !frame.rsv1 && frame.payload.size() <= 125, "control frame short, final");
  }
  std::optional<MaskingKey> mask;
  if (side == FrameDecoder::Side::kServer) {
    // The key follows the header, whose size the unmasked encoding shows.
    const std::size_t header =
        nimbrel::encodeFrame(frame, std::nullopt).size() - frame.payload.size();
    check(offset + header + 4 <= stream.size(), "a masked frame came with its key");
    MaskingKey key;
    for (std::size_t i = 0; i < 4; ++i)
      key[i] = static_cast<std::uint8_t>(stream[offset + header + i]);
    mask = key;
  }
  const std::string encoded = nimbrel::encodeFrame(frame, mask);
  check(stream.substr(offset, encoded.size()) == encoded,
        "a decoded frame encodes back to the bytes it was read from", encoded);
  return offset + encoded.size();
}

void decodeStream(FrameDecoder::Side side, bool allowRSV1, std::size_t pieceSize,
                  std::string_view stream) {
  FrameDecoder decoder(side, kMaxPayload, allowRSV1);
  std::size_t fed = 0;
  std::size_t consumed = 0;
  while (fed < stream.size()) {
    const std::string_view piece = stream.substr(fed, pieceSize);
    decoder.feed(piece);
    fed += piece.size();
    for (;;) {
      Result<std::optional<Frame>> next = decoder.next();
      if (!next.ok()) {
        check(!next.error().message.empty(), "a protocol error says something");
        return;  // the connection would be closed here
      }
      if (!next.value()) break;
      consumed = checkFrame(*next.value(), side, allowRSV1, stream, consumed);
      check(consumed <= fed, "no frame reaches past the bytes fed");
    }
  }
}

void inflate(std::string_view compressed) {
  Result<std::string> message = nimbrel::inflateMessage(compressed, kMaxInflatedSize);
  if (!message.ok()) return;
  check(message.value().size() <= kMaxInflatedSize, "inflated message within the cap");
  Result<std::string> recompressed = nimbrel::deflateMessage(message.value());
  check(recompressed.ok(), "an inflated message compresses again");
  Result<std::string> again = nimbrel::inflateMessage(recompressed.value(), kMaxInflatedSize);
  check(again.ok() && again.value() == message.value(), "deflate and inflate round trip");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t shape = data[0];
  const std::size_t pieceSize = (shape & 0x3F) + 1;
  const bool allowRSV1 = (shape & 0x40) != 0;
  const std::string_view stream = nimbrel::fuzz::asText(data + 1, size - 1);

  decodeStream(FrameDecoder::Side::kServer, allowRSV1, pieceSize, stream);
  decodeStream(FrameDecoder::Side::kClient, allowRSV1, pieceSize, stream);
  inflate(stream);
  return 0;
}
