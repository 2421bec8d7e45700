/*
 * Holds the frame encoder and decoder to hand-written wire bytes, and tests the message
 * compression beside them. Encoded frames go back through a decoder twice, whole and then byte by
 * byte, so a decoder that needs a header or payload to arrive in one piece fails here. Frame
 * refusals are compared by their exact text, so rewording an error breaks these tests.
 */
#include "net/websocket/websocket_frame.h"

#include <gtest/gtest.h>

#include <vector>

#include "net/websocket/permessage_deflate.h"

namespace nimbrel {
namespace {

// Takes ints because values above 0x7F would be narrowing errors in a list of char. Zero bytes
// survive, where a plain string literal would be cut at the first one.
std::string bytes(std::initializer_list<int> values) {
  std::string text;
  for (int value : values) text.push_back(static_cast<char>(value));
  return text;
}

// Decodes every frame of `wire`, fed whole or one byte at a time.
std::vector<Frame> decodeAll(const std::string& wire, bool byteByByte) {
  FrameDecoder decoder(FrameDecoder::Side::kServer, 1 << 20);
  std::vector<Frame> frames;
  // One feed can complete several frames or none, so this asks until the decoder has no whole
  // frame left. An error ends the loop too.
  const auto drain = [&] {
    for (;;) {
      Result<std::optional<Frame>> frame = decoder.next();
      EXPECT_TRUE(frame.ok()) << frame.error().message;
      if (!frame.ok() || !frame.value()) return;
      frames.push_back(*frame.value());
    }
  };
  if (byteByByte) {
    for (char c : wire) {
      decoder.feed(std::string_view(&c, 1));
      drain();
    }
  } else {
    decoder.feed(wire);
    drain();
  }
  return frames;
}

TEST(WebSocketFrameTest, EncodesMaskedFrameWithTheShortestLengthForm) {
  const MaskingKey mask{1, 2, 3, 4};
  struct Case {
    std::size_t size;
    std::string header;
  };
  // Sizes sit on both sides of each change of length form. The second byte is the mask bit 0x80
  // plus a 7-bit length: 125 gives 0xFD, 126 gives 0xFE with the length in two bytes, and 65536
  // gives 0xFF with it in eight, high byte first.
  const Case cases[] = {
      {0, bytes({0x81, 0x80, 1, 2, 3, 4})},
      {125, bytes({0x81, 0xFD, 1, 2, 3, 4})},
      {126, bytes({0x81, 0xFE, 0x00, 0x7E, 1, 2, 3, 4})},
      {65535, bytes({0x81, 0xFE, 0xFF, 0xFF, 1, 2, 3, 4})},
      {65536, bytes({0x81, 0xFF, 0, 0, 0, 0, 0, 1, 0, 0, 1, 2, 3, 4})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    Frame frame{true, false, Opcode::kText, std::string(c.size, '\0')};
    const std::string wire = encodeFrame(frame, mask);
    // Must stop the test on failure, since the loop below indexes the wire up to this size.
    ASSERT_EQ(wire.size(), c.header.size() + c.size);
    EXPECT_EQ(wire.substr(0, c.header.size()), c.header);
    // Zero bytes masked show the key repeated.
    for (std::size_t i = 0; i < c.size; ++i) {
      ASSERT_EQ(static_cast<std::uint8_t>(wire[c.header.size() + i]), mask[i % 4]);
    }
    for (bool byteByByte : {false, true}) {
      const std::vector<Frame> decoded = decodeAll(wire, byteByByte);
      ASSERT_EQ(decoded.size(), 1u);
      EXPECT_EQ(decoded[0].payload, frame.payload);
    }
  }
}

TEST(WebSocketFrameTest, EncodesUnmaskedServerFrameAndFlags) {
  // The first byte 0x40 is RSV1 alone, with FIN clear and opcode 0. Without a key the mask bit
  // stays clear and the payload follows the length directly.
  Frame frame{false, true, Opcode::kContinuation, "hi"};
  EXPECT_EQ(encodeFrame(frame, std::nullopt), bytes({0x40, 0x02, 'h', 'i'}));
}

TEST(WebSocketFrameTest, FragmentsLongMessagesIntoFramesOf4096Bytes) {
  struct Case {
    std::size_t size;
    std::vector<std::size_t> frameSizes;
  };
  // An empty message still yields one frame. 10000 splits into 4096 + 4096 + 1808.
  const Case cases[] = {{0, {0}}, {4096, {4096}}, {4097, {4096, 1}}, {10000, {4096, 4096, 1808}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    std::string message;
    // 4096 is not a multiple of 26, so the second frame starts at 'o' rather than 'a', and swapped
    // frames would show in the reassembled text.
    for (std::size_t i = 0; i < c.size; ++i) message.push_back(static_cast<char>('a' + i % 26));
    std::string wire;
    MaskingKey mask{9, 8, 7, 6};
    fragmentMessage(message, Opcode::kText, false, 4096,
                    [&](const Frame& frame) { wire += encodeFrame(frame, mask); });
    for (bool byteByByte : {false, true}) {
      const std::vector<Frame> frames = decodeAll(wire, byteByByte);
      ASSERT_EQ(frames.size(), c.frameSizes.size());
      std::string reassembled;
      for (std::size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i].payload.size(), c.frameSizes[i]);
        EXPECT_EQ(frames[i].opcode, i == 0 ? Opcode::kText : Opcode::kContinuation);
        EXPECT_EQ(frames[i].fin, i + 1 == frames.size());
        reassembled += frames[i].payload;
      }
      EXPECT_EQ(reassembled, message);
    }
  }
}

TEST(WebSocketFrameTest, DecoderRefusesProtocolViolations) {
  // The oversized and non-minimal lengths come without key or payload, so the decoder must refuse
  // on the header alone. The last one announces 0x200000 bytes, twice the limit of 1 << 20.
  const std::pair<std::string, std::string> cases[] = {
      {bytes({0x81, 0x00}), "websocket: unmasked frame"},
      {bytes({0xC1, 0x80, 0, 0, 0, 0}), "websocket: reserved bits set"},
      {bytes({0x83, 0x80, 0, 0, 0, 0}), "websocket: unknown opcode"},
      {bytes({0x09, 0x80, 0, 0, 0, 0}), "websocket: invalid control frame"},
      {bytes({0x89, 0xFE, 0, 126}), "websocket: invalid control frame"},
      {bytes({0x81, 0xFE, 0, 5}), "websocket: non-minimal payload length"},
      {bytes({0x81, 0xFF, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF}), "websocket: non-minimal payload length"},
      {bytes({0x81, 0xFF, 0, 0, 0, 0, 0, 0x20, 0, 0}), "websocket: frame too large"},
  };
  for (const auto& [wire, expected] : cases) {
    SCOPED_TRACE(expected);
    FrameDecoder decoder(FrameDecoder::Side::kServer, 1 << 20);
    decoder.feed(wire);
    Result<std::optional<Frame>> frame = decoder.next();
    ASSERT_FALSE(frame.ok());
    EXPECT_EQ(frame.error().message, expected);
  }
  FrameDecoder client(FrameDecoder::Side::kClient, 1 << 20);
  client.feed(bytes({0x81, 0x80, 0, 0, 0, 0}));
  EXPECT_EQ(client.next().error().message, "websocket: masked frame from server");
}

TEST(PerMessageDeflateTest, RoundTripsWithoutTheFlushTail) {
  for (const std::string& message :
       {std::string(), std::string("{\"instance_id\":\"i-1\"}"), std::string(20000, 'x')}) {
    SCOPED_TRACE(message.size());
    Result<std::string> compressed = deflateMessage(message);
    ASSERT_TRUE(compressed.ok());
    // The length 4 is spelled out because the literal begins with a zero byte and would otherwise
    // make an empty view, which every string ends with.
    EXPECT_FALSE(compressed.value().ends_with(std::string_view("\x00\x00\xff\xff", 4)));
    Result<std::string> restored = inflateMessage(compressed.value(), 1 << 20);
    ASSERT_TRUE(restored.ok()) << restored.error().message;
    EXPECT_EQ(restored.value(), message);
  }
  // RFC 7692's example: "Hello" compressed.
  EXPECT_EQ(inflateMessage(bytes({0xf2, 0x48, 0xcd, 0xc9, 0xc9, 0x07, 0x00}), 100).value(),
            "Hello");
  // Read as deflate data, 'x' (0x78) opens a stored block whose length and its complement are both
  // 0x7878, which do not match.
  EXPECT_FALSE(inflateMessage(std::string(20000, 'x'), 1 << 20).ok());
  // The limit counts inflated bytes: the compressed input is far below 4096, but its 5000 bytes of
  // output are not.
  EXPECT_EQ(inflateMessage(deflateMessage(std::string(5000, 'x')).value(), 4096).error().message,
            "permessage-deflate: message too large");
}

}  // namespace
}  // namespace nimbrel
