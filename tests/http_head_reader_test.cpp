#include "net/http/http_head_reader.h"

#include <gtest/gtest.h>

#include <deque>

namespace nimbrel {
namespace {

// A peer that sends the given pieces in turn and then closes; `failure` instead of closing when
// not empty. Counts how often it was asked.
struct ScriptedPeer {
  std::deque<std::string> pieces;
  std::string failure;
  int calls = 0;

  ReceiveBytes receiver() {
    return [this](std::string& into) -> Result<bool> {
      ++calls;
      if (pieces.empty()) {
        if (!failure.empty()) return Error{failure, ErrorKind::kOther};
        return false;
      }
      into += pieces.front();
      pieces.pop_front();
      return true;
    };
  }
};

std::deque<std::string> bytewise(std::string_view text) {
  std::deque<std::string> pieces;
  for (const char c : text) pieces.emplace_back(1, c);
  return pieces;
}

constexpr std::string_view kAnswer =
    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n\x81\x02hi";

TEST(ReadHead, TakesTheHeadWholeOrByteByByteAndLeavesTheRest) {
  const std::pair<const char*, std::deque<std::string>> cases[] = {
      {"whole", {std::string(kAnswer)}},
      {"byte by byte", bytewise(kAnswer)},
      {"end of head split",
       {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r", "\n\x81\x02hi"}},
  };
  for (const auto& [name, pieces] : cases) {
    SCOPED_TRACE(name);
    ScriptedPeer peer{pieces, ""};
    std::string buffer;
    const Result<HeadRead> read = readHead(buffer, 1024, peer.receiver());
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(read.value().end, HeadEnd::kComplete);
    EXPECT_EQ(read.value().head, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket");
    // Whatever arrived with the head's last piece stays for the next reader, unread beyond it.
    std::string rest = buffer;
    for (const std::string& piece : peer.pieces) rest += piece;
    EXPECT_EQ(rest, "\x81\x02hi");
  }
}

// A line may end in a bare LF as well as in CRLF (RFC 9112 allows a recipient to take a bare LF as
// the end of a line): the blank line that ends the head is found in every mixture, whole and byte
// by byte, and the head comes back as it was sent, without its last line ending.
TEST(ReadHead, TakesTheEndOfAHeadWithBareLineFeeds) {
  struct Case {
    const char* name;
    std::string_view sent;
    std::string_view head;
  };
  const Case cases[] = {
      {"bare LF throughout", "HTTP/1.1 101 OK\nUpgrade: websocket\n\n\x81\x02hi",
       "HTTP/1.1 101 OK\nUpgrade: websocket"},
      {"CRLF lines, bare LF blank line", "HTTP/1.1 101 OK\r\nUpgrade: websocket\r\n\n\x81\x02hi",
       "HTTP/1.1 101 OK\r\nUpgrade: websocket"},
      {"bare LF lines, CRLF blank line", "HTTP/1.1 101 OK\nUpgrade: websocket\n\r\n\x81\x02hi",
       "HTTP/1.1 101 OK\nUpgrade: websocket"},
      {"start line alone", "HTTP/1.1 101 OK\n\n\x81\x02hi", "HTTP/1.1 101 OK"},
      // A CR that is not followed by LF ends no line.
      {"lone CRs", "HTTP/1.1 101 OK\rX: a\r\r\n\r\n\x81\x02hi", "HTTP/1.1 101 OK\rX: a\r"},
  };
  for (const Case& c : cases) {
    for (const bool bytewiseDelivery : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (bytewiseDelivery ? ", byte by byte" : ", whole"));
      ScriptedPeer peer{bytewiseDelivery ? bytewise(c.sent) : std::deque{std::string(c.sent)}, ""};
      std::string buffer;
      const Result<HeadRead> read = readHead(buffer, 1024, peer.receiver());
      ASSERT_TRUE(read.ok());
      ASSERT_EQ(read.value().end, HeadEnd::kComplete);
      EXPECT_EQ(read.value().head, c.head);
      std::string rest = buffer;
      for (const std::string& piece : peer.pieces) rest += piece;
      EXPECT_EQ(rest, "\x81\x02hi");
    }
  }
}

TEST(ReadHead, TakesOneHeadAtATimeFromABufferThatHoldsTwo) {
  ScriptedPeer peer;
  std::string buffer = "GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\nHost: x\r\n\r\n";
  const Result<HeadRead> first = readHead(buffer, 1024, peer.receiver());
  const Result<HeadRead> second = readHead(buffer, 1024, peer.receiver());
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(first.value().head, "GET /a HTTP/1.1");
  EXPECT_EQ(second.value().head, "GET /b HTTP/1.1\r\nHost: x");
  EXPECT_EQ(buffer, "");
  EXPECT_EQ(peer.calls, 0);
}

TEST(ReadHead, StopsAtTheLimitAtTheCloseAndAtAnError) {
  const std::string longLine = "X-Filler: " + std::string(100, 'a') + "\r\n";
  struct Case {
    const char* name;
    std::deque<std::string> pieces;
    std::string failure;
    HeadEnd end;
    std::string error;  // empty when reading ends without one
  };
  const Case cases[] = {
      {"over the limit", {"HTTP/1.1 101 OK\r\n", longLine}, "", HeadEnd::kTooLarge, ""},
      {"over the limit byte by byte", bytewise("HTTP/1.1 101 OK\r\n" + longLine), "",
       HeadEnd::kTooLarge, ""},
      {"closed before the end",
       {"HTTP/1.1 101 OK\r\n", "Upgrade: websocket\r\n"},
       "",
       HeadEnd::kClosed,
       ""},
      {"closed at once", {}, "", HeadEnd::kClosed, ""},
      {"transport error",
       {"HTTP/1.1 101"},
       "handshake timed out",
       HeadEnd::kClosed,
       "handshake timed out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer{c.pieces, c.failure};
    std::string buffer;
    const Result<HeadRead> read = readHead(buffer, 64, peer.receiver());
    if (!c.error.empty()) {
      ASSERT_FALSE(read.ok());
      EXPECT_EQ(read.error().message, c.error);
      continue;
    }
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(read.value().end, c.end);
    EXPECT_EQ(read.value().head, "");
    // Never more than one piece past the limit is held.
    EXPECT_LE(buffer.size(), 64 + longLine.size());
  }
}

// The limit bounds what is held without an end: the byte that completes a head is still taken.
TEST(ReadHead, TheLimitCountsBytesWithoutAnEnd) {
  const std::string head = "HTTP/1.1 101 OK\r\n\r\n";
  ScriptedPeer exact{bytewise(head), ""};
  std::string buffer;
  const Result<HeadRead> read = readHead(buffer, head.size() - 1, exact.receiver());
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read.value().end, HeadEnd::kComplete);

  ScriptedPeer tooLong{bytewise(head), ""};
  buffer.clear();
  const Result<HeadRead> refused = readHead(buffer, head.size() - 2, tooLong.receiver());
  ASSERT_TRUE(refused.ok());
  EXPECT_EQ(refused.value().end, HeadEnd::kTooLarge);
}

}  // namespace
}  // namespace nimbrel
