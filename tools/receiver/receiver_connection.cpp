/*
 * Serves one WebSocket connection with blocking calls on the caller's thread. serveConnection
 * reads the request head, answers the upgrade and hands the socket, with any bytes already
 * received, to FrameReader, which answers control frames and prints each text message as a line on
 * standard output. The waits go through receiveSome, which tells a silent peer from one that has
 * gone. Connections share only the output lock, and refuseConnection turns a connection away
 * without reading from it.
 */
#include "receiver_connection.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>

#include "platform/base64.h"
#include "platform/http_head_reader.h"
#include "platform/log_text.h"
#include "platform/logger.h"
#include "platform/timestamp.h"
#include "platform/websocket_frame.h"
#include "platform/websocket_handshake.h"
#include "platform/websocket_message.h"

namespace nimbrel::receiver {
namespace {

constexpr std::size_t kMaxRequestHead = 16 * 1024;
// Given to both the frame decoder and the message assembler, so splitting a message into fragments
// does not get round the limit.
constexpr std::size_t kMaxMessage = 16 * 1024 * 1024;

// send may take only part of the bytes, so the rest is sent again until none is left. MSG_NOSIGNAL
// turns a closed peer into an error instead of a SIGPIPE. The socket's send time-out applies to
// each send call, not to the whole text.
bool sendAll(int socket, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

using Clock = std::chrono::steady_clock;

// kGone covers both an orderly close and a socket error; kIdle means that the deadline passed
// first.
enum class Received { kData, kGone, kIdle };

// Appends what arrives before `deadline`.
Received receiveSome(int socket, std::string& into, Clock::time_point deadline) {
  // An interrupted poll, or one that ran out its slice, comes back here, and the time left is
  // worked out afresh from the fixed deadline.
  for (;;) {
    // Rounded up, so that a last 0.4 ms is waited for as 1 ms and not taken for an expired
    // deadline.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return Received::kIdle;
    pollfd entry{socket, POLLIN, 0};
    // Long waits are cut into slices of at most a minute, which keeps the value within poll's int:
    // 90 s is waited for as 60 s and then 30 s.
    const int ready = poll(&entry, 1, static_cast<int>(std::min<long long>(left, 60'000)));
    if (ready < 0 && errno != EINTR) return Received::kGone;
    if (ready > 0) break;
  }
  char chunk[8192];
  const ssize_t received = recv(socket, chunk, sizeof chunk, 0);
  if (received <= 0) return Received::kGone;
  into.append(chunk, static_cast<std::size_t>(received));
  return Received::kData;
}

void logIdle(const std::string& peer, std::chrono::seconds idleTimeout, std::string_view what) {
  logLine("{}: closed after {} s without {}", peer, idleTimeout.count(), what);
}

// The body is the status and a line feed, hence the 1 added to the length: "404 Not Found" has 13
// characters and gives 14.
std::string plainAnswer(std::string_view status) {
  return fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: text/plain\r\nContent-Length: {}\r\n"
      "Connection: close\r\n\r\n{}\n",
      status, status.size() + 1, status);
}

// A permessage-deflate offer this server can take: no context takeover is then asked of both
// sides, so that every message inflates on its own. An offer that limits the server's window
// below 15 bits is declined.
bool acceptableDeflateOffer(const WebSocketExtension& offer) {
  if (offer.name != "permessage-deflate") return false;
  for (const auto& [name, value] : offer.parameters) {
    if (name == "server_max_window_bits" && !value.empty() && value != "15") return false;
    // An unknown parameter declines the whole offer, since agreeing to it would promise something
    // this server does not do.
    if (name != "server_max_window_bits" && name != "client_max_window_bits" &&
        name != "server_no_context_takeover" && name != "client_no_context_takeover") {
      return false;
    }
  }
  return true;
}

// A refusal fills in the answer only, so both flags keep their false.
struct Upgrade {
  std::string answer;
  bool accepted = false;
  bool compress = false;
};

// Checks the request line, the path and then the WebSocket headers, and returns the first refusal
// that applies. In "GET /ws?x=1 HTTP/1.1" the blanks are at 3 and 11, so the target is "/ws?x=1",
// and "/ws" is what must equal the path.
Upgrade answerUpgrade(const HTTPHead& request, const std::string& path) {
  const std::string_view line = request.startLine;
  const std::size_t firstBlank = line.find(' ');
  const std::size_t secondBlank = line.find(' ', firstBlank + 1);
  if (firstBlank == std::string_view::npos || secondBlank == std::string_view::npos ||
      line.substr(0, firstBlank) != "GET" || line.substr(secondBlank + 1) != "HTTP/1.1") {
    return {plainAnswer("400 Bad Request")};
  }
  const std::string_view target = line.substr(firstBlank + 1, secondBlank - firstBlank - 1);
  if (target.substr(0, target.find('?')) != path) return {plainAnswer("404 Not Found")};
  const std::optional<std::string> key = request.value("Sec-WebSocket-Key");
  const std::optional<std::string> decodedKey = key ? base64Decode(*key) : std::nullopt;
  // The key must decode to exactly 16 bytes, as the WebSocket standard asks; key is therefore
  // known to be set when the accept value is made below.
  if (!request.containsToken("Upgrade", "websocket") ||
      !request.containsToken("Connection", "upgrade") ||
      request.value("Sec-WebSocket-Version") != "13" || !decodedKey || decodedKey->size() != 16) {
    return {plainAnswer("400 Bad Request")};
  }
  Upgrade upgrade;
  upgrade.accepted = true;
  upgrade.answer =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
      "Connection: Upgrade\r\nSec-WebSocket-Accept: " +
      webSocketAcceptKey(*key) + "\r\n";
  // The first acceptable offer is taken, as clients list them by preference. When none fits, the
  // connection is still accepted, without compression.
  for (const WebSocketExtension& offer : parseExtensions(request)) {
    if (!acceptableDeflateOffer(offer)) continue;
    upgrade.compress = true;
    upgrade.answer +=
        "Sec-WebSocket-Extensions: permessage-deflate; "
        "server_no_context_takeover; client_no_context_takeover\r\n";
    break;
  }
  upgrade.answer += "\r\n";
  return upgrade;
}

void printReport(const std::string& peer, std::string_view message, std::mutex& outputLock) {
  // A message is one line whatever it holds: a line feed in it cannot forge a report.
  const std::string line =
      fmt::format("{} {} {}\n", formatRFC3339Local(std::chrono::system_clock::now()), peer,
                  escapeForLog(message));
  // The line is built before the lock is taken, so connections wait for each other only while
  // writing. One write and flush under the lock keep lines whole.
  std::lock_guard lock(outputLock);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// Reads frames until the close handshake, the peer's going or a protocol error.
class FrameReader {
 public:
  // The peer's name and the output lock are kept as references and must outlive the reader.
  FrameReader(int socket, const std::string& peer, bool compress, std::chrono::seconds idleTimeout,
              std::mutex& outputLock)
      : socket_(socket),
        peer_(peer),
        idleTimeout_(idleTimeout),
        outputLock_(outputLock),
        decoder_(FrameDecoder::Side::kServer, kMaxMessage, compress),
        assembler_(kMaxMessage) {}

  // A client may send frames right behind its request, so bytes that came with the head are
  // decoded before the socket is read.
  void run(std::string_view alreadyReceived) {
    decoder_.feed(alreadyReceived);
    // Every whole frame, a ping included, restarts the time-out; bytes trickling in do not.
    Clock::time_point deadline = Clock::now() + idleTimeout_;
    for (;;) {
      // The socket is read only when the decoder has no whole frame left, since one read may bring
      // several.
      Result<std::optional<Frame>> frame = decoder_.next();
      if (!frame.ok()) return fail(frame.error().message);
      if (!frame.value()) {
        std::string bytes;
        const Received received = receiveSome(socket_, bytes, deadline);
        if (received == Received::kIdle) return logIdle(peer_, idleTimeout_, "a message");
        if (received == Received::kGone) return;
        decoder_.feed(bytes);
        continue;
      }
      deadline = Clock::now() + idleTimeout_;
      const Status failed = handle(*frame.value());
      if (!failed.ok()) return fail(failed.error().message);
      if (closed_) return;
    }
  }

 private:
  Status handle(const Frame& frame) {
    switch (frame.opcode) {
      case Opcode::kPing:
        // A pong carries the ping's payload back. Frames from a server go out unmasked, hence the
        // nullopt.
        sendAll(socket_, encodeFrame({true, false, Opcode::kPong, frame.payload}, std::nullopt));
        return {};
      case Opcode::kPong:
        return {};
      case Opcode::kClose:
        // Echo the status code, as the closing handshake asks.
        sendAll(socket_, encodeFrame({true, false, Opcode::kClose, frame.payload.substr(0, 2)},
                                     std::nullopt));
        // Makes run return after this frame; whatever follows a close is not looked at.
        closed_ = true;
        return {};
      default:
        break;
    }
    Result<std::optional<Message>> message = assembler_.add(frame);
    if (!message.ok()) return message.error();
    // Fragments of a message still being put together; nothing is printed until the last one
    // arrives.
    if (!message.value()) return {};
    if (message.value()->opcode != Opcode::kText) {
      logLine("{}: binary message of {} bytes ignored", peer_, message.value()->payload.size());
      return {};
    }
    printReport(peer_, message.value()->payload, outputLock_);
    return {};
  }

  // Only logs. The connection ends because run returns and serveConnection then shuts the socket
  // down.
  void fail(const std::string& reason) { logLine("{}: {}", peer_, reason); }

  int socket_;
  const std::string& peer_;
  std::chrono::seconds idleTimeout_;
  std::mutex& outputLock_;
  FrameDecoder decoder_;
  MessageAssembler assembler_;
  bool closed_ = false;
};

void serveUntilDone(int socket, const std::string& peer, const std::string& path,
                    std::chrono::seconds idleTimeout, std::mutex& outputLock) {
  // A write that the peer does not take within the time-out fails, like any other write error.
  const timeval sendTimeout{static_cast<time_t>(idleTimeout.count()), 0};
  setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &sendTimeout, sizeof sendTimeout);
  // The whole request head must arrive within the time-out.
  const Clock::time_point deadline = Clock::now() + idleTimeout;
  std::string input;
  // Each read of the head is held to the same deadline, so sending it byte by byte gains no time.
  // False tells readHead that the peer has gone.
  const auto receive = [&](std::string& into) -> Result<bool> {
    const Received received = receiveSome(socket, into, deadline);
    if (received == Received::kIdle) return Error{"idle"};
    return received == Received::kData;
  };
  const Result<HeadRead> read = readHead(input, kMaxRequestHead, receive);
  // The only error the receiver above gives is the time-out.
  if (!read.ok()) return logIdle(peer, idleTimeout, "a whole request");
  if (read.value().end == HeadEnd::kClosed) return;
  if (read.value().end == HeadEnd::kTooLarge) {
    sendAll(socket, plainAnswer("431 Request Header Fields Too Large"));
    return;
  }
  Result<HTTPHead> request = parseHTTPHead(read.value().head);
  const Upgrade upgrade =
      request.ok() ? answerUpgrade(request.value(), path) : Upgrade{plainAnswer("400 Bad Request")};
  if (!sendAll(socket, upgrade.answer) || !upgrade.accepted) return;
  FrameReader(socket, peer, upgrade.compress, idleTimeout, outputLock).run(input);
}

}  // namespace

// Returns when the conversation is over. The socket is shut down but its descriptor stays open, so
// closing it is left to the caller.
void serveConnection(int socket, const std::string& peer, const std::string& path,
                     std::chrono::seconds idleTimeout, std::mutex& outputLock) {
  serveUntilDone(socket, peer, path, idleTimeout, outputLock);
  shutdown(socket, SHUT_RDWR);
}

// Unlike serveConnection, closes the descriptor itself, so the caller must not use or close it
// afterwards.
void refuseConnection(int socket, const std::string& peer, std::size_t open) {
  const std::string answer = plainAnswer("503 Service Unavailable");
  // The answer is small and the socket new, so it fits the send buffer; never wait for it.
  (void)!send(socket, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  shutdown(socket, SHUT_RDWR);
  close(socket);
  logLine("{}: refused: {} connections open", peer, open);
}

}  // namespace nimbrel::receiver
