#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "base/result.h"
#include "net/websocket/websocket_frame.h"

namespace nimbrel {

// One whole data message as the peer sent it, decompressed.
struct Message {
  Opcode opcode = Opcode::kText;  // kText or kBinary
  std::string payload;
};

// Joins the data frames a server reads (after the FrameDecoder) into messages, with RFC 6455's
// fragmentation rules: a message is a text or binary frame followed by continuation frames up to
// the one with FIN; a continuation frame outside a message, a new message inside one and RSV1 on
// a continuation frame are protocol errors. A message whose first frame has RSV1 is inflated
// (permessage-deflate); a text message must be valid UTF-8. No message may grow past `maxSize`
// bytes, compressed or inflated. Control frames are no part of a message: the caller answers
// them and never adds them here. After an error the connection is to be failed, not read on.
class MessageAssembler {
 public:
  explicit MessageAssembler(std::size_t maxSize);

  // Takes the next data frame: the whole message once its last frame is in, nothing while more
  // frames are to come, or the protocol error.
  Result<std::optional<Message>> add(const Frame& frame);

 private:
  std::size_t maxSize_;
  bool inMessage_ = false;
  bool compressed_ = false;
  Message message_;
};

}  // namespace nimbrel
