#include "net/websocket/permessage_deflate.h"

#include <gtest/gtest.h>

#include <string>

namespace nimbrel {
namespace {

// zlib takes at most 4 GiB - 1 bytes per call. A message or a compressed payload beyond that is
// fed in pieces; the tests stand for the 4 GiB limit with a piece of a few bytes, so that a
// message of a few kilobytes crosses it many times.
TEST(PerMessageDeflateTest, FeedsZlibInPiecesOfTheLargestLength) {
  std::string message;
  for (int i = 0; message.size() < 10000; ++i) {
    message += "{\"instance_id\":\"i-" + std::to_string(i) + "\"}";
  }
  const Result<std::string> whole = deflateMessage(message);
  ASSERT_TRUE(whole.ok()) << whole.error().message;
  for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4096}}) {
    SCOPED_TRACE(piece);
    const Result<std::string> compressed = deflateMessage(message, piece);
    ASSERT_TRUE(compressed.ok()) << compressed.error().message;
    // The pieces change nothing about what goes on the wire.
    EXPECT_TRUE(compressed.value() == whole.value()) << compressed.value().size() << " bytes";
    const Result<std::string> restored = inflateMessage(compressed.value(), 1 << 20, piece);
    ASSERT_TRUE(restored.ok()) << restored.error().message;
    EXPECT_TRUE(restored.value() == message) << restored.value().size() << " bytes";
  }
}

}  // namespace
}  // namespace nimbrel
