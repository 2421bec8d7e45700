#include "support/websocket_message.h"

#include <gtest/gtest.h>

#include <vector>

#include "net/websocket/permessage_deflate.h"

namespace nimbrel {
namespace {

constexpr MaskingKey kMask = {1, 2, 3, 4};

std::string frame(Opcode opcode, bool fin, std::string payload, bool rsv1 = false) {
  return encodeFrame(Frame{fin, rsv1, opcode, std::move(payload)}, kMask);
}

// What a server makes of a client's bytes, fed whole or one byte at a time: each message as
// "text:..." or "binary:...", and the protocol error last when there is one.
std::vector<std::string> readMessages(const std::string& wire, bool byteByByte,
                                      std::size_t maxSize = 1 << 20) {
  FrameDecoder decoder(FrameDecoder::Side::kServer, maxSize, true);
  MessageAssembler assembler(maxSize);
  std::vector<std::string> seen;
  const auto drain = [&] {
    for (;;) {
      Result<std::optional<Frame>> next = decoder.next();
      if (!next.ok()) return seen.push_back("error: " + next.error().message), false;
      if (!next.value()) return true;
      Result<std::optional<Message>> message = assembler.add(*next.value());
      if (!message.ok()) return seen.push_back("error: " + message.error().message), false;
      if (!message.value()) continue;
      const char* kind = message.value()->opcode == Opcode::kText ? "text:" : "binary:";
      seen.push_back(kind + message.value()->payload);
    }
  };
  if (!byteByByte) {
    decoder.feed(wire);
    drain();
    return seen;
  }
  for (const char c : wire) {
    decoder.feed(std::string_view(&c, 1));
    if (!drain()) break;
  }
  return seen;
}

TEST(MessageAssembler, JoinsFramesIntoMessages) {
  const std::string deflated = deflateMessage("compressed report").value();
  struct Case {
    const char* name;
    std::string wire;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"one frame each",
       frame(Opcode::kText, true, "a") + frame(Opcode::kBinary, true, "b"),
       {"text:a", "binary:b"}},
      {"empty message", frame(Opcode::kText, true, ""), {"text:"}},
      {"fragmented",
       frame(Opcode::kText, false, "rep") + frame(Opcode::kContinuation, false, "o") +
           frame(Opcode::kContinuation, true, "rt") + frame(Opcode::kText, true, "next"),
       {"text:report", "text:next"}},
      {"compressed, split after the first frame",
       frame(Opcode::kText, false, deflated.substr(0, 3), true) +
           frame(Opcode::kContinuation, true, deflated.substr(3)),
       {"text:compressed report"}},
      {"UTF-8 split across frames",
       frame(Opcode::kText, false, "\xE4\xB8") + frame(Opcode::kContinuation, true, "\xAD"),
       {"text:\xE4\xB8\xAD"}},
      {"binary need not be UTF-8", frame(Opcode::kBinary, true, "\xFF"), {"binary:\xFF"}},
  };
  for (const Case& c : cases) {
    for (const bool byteByByte : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (byteByByte ? ", byte by byte" : ", whole"));
      EXPECT_EQ(readMessages(c.wire, byteByByte), c.expected);
    }
  }
}

TEST(MessageAssembler, RefusesBrokenFragmentation) {
  struct Case {
    const char* name;
    std::string wire;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      // A continuation frame continues a message that has begun.
      {"continuation first",
       frame(Opcode::kContinuation, true, "x"),
       {"error: websocket: continuation frame without a message"}},
      {"continuation after a whole message",
       frame(Opcode::kText, true, "a") + frame(Opcode::kContinuation, true, "x"),
       {"text:a", "error: websocket: continuation frame without a message"}},
      // A new message waits until the fragmented one has ended.
      {"text inside a fragmented message",
       frame(Opcode::kText, false, "a") + frame(Opcode::kText, true, "b"),
       {"error: websocket: new message inside a fragmented one"}},
      {"binary inside a fragmented message",
       frame(Opcode::kText, false, "a") + frame(Opcode::kBinary, true, "b"),
       {"error: websocket: new message inside a fragmented one"}},
      // Only the first frame of a message says that it is compressed.
      {"RSV1 on a continuation frame",
       frame(Opcode::kText, false, "a") + frame(Opcode::kContinuation, true, "b", true),
       {"error: websocket: RSV1 set on a continuation frame"}},
      // A text message is valid UTF-8 as a whole.
      {"invalid UTF-8",
       frame(Opcode::kText, true, "ok \xC0\xAF"),
       {"error: websocket: text message is not valid UTF-8"}},
      {"UTF-8 cut short by the last frame",
       frame(Opcode::kText, false, "\xE4\xB8") + frame(Opcode::kContinuation, true, ""),
       {"error: websocket: text message is not valid UTF-8"}},
      {"compressed data that does not inflate",
       frame(Opcode::kText, true, "\xFF\xFF\xFF", true),
       {"error: invalid stored block lengths"}},
  };
  for (const Case& c : cases) {
    for (const bool byteByByte : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (byteByByte ? ", byte by byte" : ", whole"));
      const std::vector<std::string> seen = readMessages(c.wire, byteByByte);
      ASSERT_FALSE(seen.empty());
      // The inflater's own text is zlib's: compare only that an error came.
      if (c.expected.back() == "error: invalid stored block lengths") {
        EXPECT_TRUE(seen.back().starts_with("error: ")) << seen.back();
        continue;
      }
      EXPECT_EQ(seen, c.expected);
    }
  }
}

// The size limit counts the message, not the frame: many small frames cannot build a large one.
TEST(MessageAssembler, BoundsAMessageAcrossItsFrames) {
  std::string wire = frame(Opcode::kText, false, std::string(40, 'a'));
  wire += frame(Opcode::kContinuation, false, std::string(40, 'b'));
  wire += frame(Opcode::kContinuation, true, std::string(40, 'c'));
  EXPECT_EQ(readMessages(wire, false, 100),
            std::vector<std::string>{"error: websocket: message too large"});
  EXPECT_EQ(readMessages(wire, false, 120).size(), 1u);

  // Inflated, the same limit holds: a small frame may not inflate into a large message.
  const std::string bomb = deflateMessage(std::string(10000, 'z')).value();
  ASSERT_LT(bomb.size(), 100u);
  const std::vector<std::string> inflated =
      readMessages(frame(Opcode::kText, true, bomb, true), false, 1000);
  ASSERT_EQ(inflated.size(), 1u);
  EXPECT_TRUE(inflated[0].starts_with("error: ")) << inflated[0];
}

}  // namespace
}  // namespace nimbrel
