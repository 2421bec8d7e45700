/*
 * Tests the client's half of the opening handshake: the accept value derived from a key, the
 * upgrade request, and the verdict on a server's answer. Answers start as raw text and pass
 * through parseHTTPHead() into validateUpgradeResponse(), so the two are tested as a pair. The
 * accept value in the good answers belongs to the one shared key, so both must change together.
 */
#include "net/websocket/websocket_handshake.h"

#include <gtest/gtest.h>

#include "base/base64.h"
#include "net/http/http_head.h"

namespace nimbrel {
namespace {

constexpr std::string_view kKey = "dGhlIHNhbXBsZSBub25jZQ==";

TEST(WebSocketHandshakeTest, ComputesTheAcceptValueOfRFC6455) {
  EXPECT_EQ(webSocketAcceptKey(kKey), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  // Five bytes are not a multiple of three, so the encoded form needs padding, and the round trip
  // covers it.
  EXPECT_EQ(base64Decode(base64Encode("\x01\x02\x03\x04\x05")).value(), "\x01\x02\x03\x04\x05");
  // Three characters are not a whole base64 group of four.
  EXPECT_FALSE(base64Decode("abc").has_value());
}

TEST(WebSocketHandshakeTest, RefusesHeaderValuesWithControlCharacters) {
  URL url;
  url.scheme = "ws";
  // Copied unchecked into the request, this host would end its own line and add a header.
  url.host = "h\r\nX-Injected: 1";
  EXPECT_EQ(upgradeRequest(url, kKey, "UA").error().message,
            R"(websocket: invalid header field value for "Host")");
  // assign(), not = "h": g++ 12 at -O3 warns falsely (-Wrestrict) about the inlined copy.
  url.host.assign(1, 'h');
  // The host is valid again by now, so the refusal can only come from the lone LF in the user
  // agent.
  EXPECT_EQ(upgradeRequest(url, kKey, "UA\n").error().message,
            R"(websocket: invalid header field value for "User-Agent")");
}

TEST(WebSocketHandshakeTest, ValidatesTheAnswer) {
  const std::string accept = "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n";
  // Ends with the CRLF of the accept line, so cases can append further header lines directly.
  const std::string good =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
      "Connection: Upgrade\r\n" +
      accept;
  struct Case {
    std::string name;
    std::string head;
    std::string error;  // empty when accepted
    // Compared only when the answer is accepted; refused cases leave it at the default.
    bool compress = false;
  };
  // Tokens must match whole and in any case: "upgraded" does not count as "upgrade". Compression
  // is accepted only when the answer carries both no_context_takeover parameters, in either order.
  // In the case with two extension lines, the quoted "1,2" holds a comma that must not split the
  // list.
  const Case cases[] = {
      {"plain", good, ""},
      {"token lists in any case",
       "HTTP/1.1 101 OK\r\nupgrade: foo, WebSocket\r\nCONNECTION: keep-alive, UPGRADE\r\n" + accept,
       ""},
      {"status 200", "HTTP/1.1 200 OK\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" + accept,
       "websocket: bad handshake"},
      {"no upgrade token", "HTTP/1.1 101 OK\r\nUpgrade: h2c\r\nConnection: Upgrade\r\n" + accept,
       "websocket: bad handshake"},
      {"token only as a part",
       "HTTP/1.1 101 OK\r\nUpgrade: websocket\r\nConnection: upgraded\r\n" + accept,
       "websocket: bad handshake"},
      {"wrong accept",
       "HTTP/1.1 101 OK\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
       "Sec-WebSocket-Accept: AAAA\r\n",
       "websocket: bad handshake"},
      {"deflate forced",
       good + "Sec-WebSocket-Extensions: permessage-deflate; server_no_context_takeover; "
              "client_no_context_takeover\r\n",
       "", true},
      {"deflate after another extension",
       good + "Sec-WebSocket-Extensions: x-foo; a=\"1,2\"\r\n"
              "Sec-WebSocket-Extensions: permessage-deflate;client_no_context_takeover;"
              "server_no_context_takeover\r\n",
       "", true},
      {"deflate without client parameter",
       good + "Sec-WebSocket-Extensions: permessage-deflate; server_no_context_takeover\r\n",
       "websocket: invalid compression negotiation"},
      {"deflate without server parameter",
       good + "Sec-WebSocket-Extensions: permessage-deflate; client_no_context_takeover\r\n",
       "websocket: invalid compression negotiation"},
      {"other extensions ignored", good + "Sec-WebSocket-Extensions: x-webkit-thing\r\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string_view text = c.head;
    // Every head above ends in CRLF; the parser gets the text without that last line end.
    text.remove_suffix(2);
    Result<HTTPHead> head = parseHTTPHead(text);
    // A refusal has to come from the validator, so a head that does not even parse fails the case
    // here.
    ASSERT_TRUE(head.ok()) << head.error().message;
    Result<UpgradeOutcome> outcome = validateUpgradeResponse(head.value(), kKey);
    if (c.error.empty()) {
      ASSERT_TRUE(outcome.ok()) << outcome.error().message;
      EXPECT_EQ(outcome.value().compress, c.compress);
    } else {
      ASSERT_FALSE(outcome.ok());
      EXPECT_EQ(outcome.error().message, c.error);
    }
  }
}

// Lines that end in a bare LF read as lines that end in CRLF.
TEST(WebSocketHandshakeTest, ParsesAHeadWithBareLineFeeds) {
  // The second text mixes both line ends and stops at a lone CR, which must not stay in the last
  // value. The extra space before "Upgrade" and the tab after it must be trimmed as well.
  for (const std::string_view text :
       {"HTTP/1.1 101 Switching Protocols\nUpgrade: websocket\nConnection:  Upgrade\t",
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\nConnection:  Upgrade\t\r"}) {
    SCOPED_TRACE(text);
    const Result<HTTPHead> head = parseHTTPHead(text);
    ASSERT_TRUE(head.ok()) << head.error().message;
    EXPECT_EQ(head.value().startLine, "HTTP/1.1 101 Switching Protocols");
    EXPECT_EQ(head.value().value("Upgrade").value_or("(none)"), "websocket");
    EXPECT_EQ(head.value().value("Connection").value_or("(none)"), "Upgrade");
  }
}

}  // namespace
}  // namespace nimbrel
