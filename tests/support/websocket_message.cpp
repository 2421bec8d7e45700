/*
 * Collects frame payloads in one pending message and hands it over when the final frame arrives.
 * The fragmentation rules and the size limit are checked before a payload is added, inflation and
 * UTF-8 only on the joined whole.
 */
#include "support/websocket_message.h"

#include <utility>

#include "base/text.h"
#include "net/websocket/permessage_deflate.h"

namespace nimbrel {

MessageAssembler::MessageAssembler(std::size_t maxSize) : maxSize_(maxSize) {}

Result<std::optional<Message>> MessageAssembler::add(const Frame& frame) {
  if (frame.opcode == Opcode::kContinuation) {
    if (!inMessage_)
      return Error{"websocket: continuation frame without a message", ErrorKind::kMalformed};
    if (frame.rsv1)
      return Error{"websocket: RSV1 set on a continuation frame", ErrorKind::kMalformed};
  } else {
    if (inMessage_)
      return Error{"websocket: new message inside a fragmented one", ErrorKind::kMalformed};
    inMessage_ = true;
    // Only the first frame says whether the message is compressed, so its RSV1 is kept until the
    // last one is in.
    compressed_ = frame.rsv1;
    message_ = Message{frame.opcode, {}};
  }
  // With a limit of 10 and 6 bytes held, a frame of 5 is refused before it is appended.
  if (message_.payload.size() + frame.payload.size() > maxSize_) {
    return Error{"websocket: message too large", ErrorKind::kMalformed};
  }
  message_.payload += frame.payload;
  if (!frame.fin) return std::optional<Message>();

  inMessage_ = false;
  Message message = std::move(message_);
  // A moved-from message has unspecified contents, so it is replaced.
  message_ = Message{};
  if (compressed_) {
    // The limit is passed on because a small compressed payload can inflate to a far larger one.
    Result<std::string> inflated = inflateMessage(message.payload, maxSize_);
    if (!inflated.ok()) return inflated.error();
    message.payload = std::move(inflated).value();
  }
  // A character may be split between two frames, so a single frame's payload could not be judged
  // by itself.
  if (message.opcode == Opcode::kText && !isValidUTF8(message.payload)) {
    return Error{"websocket: text message is not valid UTF-8", ErrorKind::kMalformed};
  }
  return std::optional<Message>(std::move(message));
}

}  // namespace nimbrel
