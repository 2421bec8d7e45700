/*
 * Plays the server end of a WebSocket connection on a background thread: serve accepts a client,
 * adds TLS when configured, and serveConnection reads the upgrade request, answers as the chosen
 * behaviour asks and decodes frames until something ends the connection. What the thread sees is
 * stored under mutex_ and announced through changed_, on which the waitFor methods block in the
 * caller's thread. The destructor's byte in wakePipe_ is the stop signal; nobody reads it out, so
 * later polls of the pipe return at once and the nested loops unwind one after another.
 */
#include "support/fake_websocket_server.h"

#include <fcntl.h>
#include <linux/filter.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "net/http/http_head_reader.h"
#include "net/tls/certificate_facts.h"
#include "net/websocket/websocket_frame.h"
#include "net/websocket/websocket_handshake.h"
#include "support/websocket_message.h"

namespace nimbrel::testing {
namespace {

// Limits as generous as the tests need: the client's largest message is far below them.
constexpr std::size_t kMaxRequestHead = 64 * 1024;
constexpr std::size_t kMaxMessage = 16 * 1024 * 1024;

// Builds the whole reply, blank line included. The deflate behaviours name an extension whether or
// not the client offered it, as the request's own extension field plays no part here.
std::string answerFor(FakeWebSocketServer::Behaviour behaviour, const std::string& key) {
  using Behaviour = FakeWebSocketServer::Behaviour;
  if (behaviour == Behaviour::kStatus200) {
    return "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  }
  std::string answer =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n";
  answer += "Sec-WebSocket-Accept: " +
            (behaviour == Behaviour::kWrongAcceptValue ? webSocketAcceptKey("other")
                                                       : webSocketAcceptKey(key)) +
            "\r\n";
  if (behaviour == Behaviour::kForceDeflate) {
    answer +=
        "Sec-WebSocket-Extensions: x-ignored, permessage-deflate; "
        "server_no_context_takeover; client_no_context_takeover\r\n";
  } else if (behaviour == Behaviour::kForceDeflateWithoutClientParameter) {
    answer += "Sec-WebSocket-Extensions: permessage-deflate; server_no_context_takeover\r\n";
  }
  return answer + "\r\n";
}

}  // namespace

FakeWebSocketServer::FakeWebSocketServer(Behaviour behaviour, std::optional<Tls> tls)
    : behaviour_(behaviour) {
  if (tls) {
    tlsContext_.reset(SSL_CTX_new(TLS_server_method()));
    SSL_CTX* context = tlsContext_.get();
    if (context == nullptr ||
        SSL_CTX_use_certificate_chain_file(context, tls->certificateFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(context, tls->keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
      throw std::runtime_error("fake WebSocket server: the server certificate does not load");
    }
    // Sessions take their settings from the context when SSL_new creates them, so the limits
    // belong here, before the thread accepts anyone.
    if (tls->maxVersion != 0) SSL_CTX_set_max_proto_version(context, tls->maxVersion);
    if (!tls->clientCAFile.empty()) {
      if (SSL_CTX_load_verify_locations(context, tls->clientCAFile.c_str(), nullptr) != 1) {
        throw std::runtime_error("fake WebSocket server: the client CA does not load");
      }
      // This list is only what the server names to the client as acceptable issuers; the check
      // itself uses the locations loaded above.
      SSL_CTX_set_client_CA_list(context, SSL_load_client_CA_file(tls->clientCAFile.c_str()));
      // SSL_VERIFY_PEER alone would let a client without a certificate through; the second flag
      // makes its handshake fail.
      SSL_CTX_set_verify(context, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
      if (tls->verifyTime != 0) {
        X509_VERIFY_PARAM_set_time(SSL_CTX_get0_param(context), tls->verifyTime);
      }
    }
  }
  if (pipe2(wakePipe_, O_CLOEXEC) != 0) throw std::runtime_error("fake WebSocket server: no pipe");
  // Started last, because serve reads the TLS context and the pipe without the lock. The throws
  // above also come while there is no thread to join.
  thread_ = std::thread([this] { serve(); });
}

FakeWebSocketServer::~FakeWebSocketServer() {
  (void)!write(wakePipe_[1], "x", 1);
  thread_.join();
  // Closed only after the join: until then the thread may still poll the read end.
  close(wakePipe_[0]);
  close(wakePipe_[1]);
}

std::string FakeWebSocketServer::url(const std::string& pathAndQuery) const {
  return (tlsContext_ ? "wss://" : "ws://") + listener_.address() + pathAndQuery;
}

std::vector<std::string> FakeWebSocketServer::clientCertificates() const {
  std::lock_guard lock(mutex_);
  return clientCertificates_;
}

// Loops because one call may take only part of the bytes. A failed write ends it without telling
// the caller. MSG_NOSIGNAL makes a plain write to a closed connection return an error where
// SIGPIPE would end the test process.
void FakeWebSocketServer::sendAll(int connection, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent =
        session_ ? SSL_write(session_.get(), bytes.data(), static_cast<int>(bytes.size()))
                 : send(connection, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
}

// The server's side of the handshake, bounded in time so that a client that stalls cannot hold
// the test; records the client's certificate. False when the handshake failed.
bool FakeWebSocketServer::startTls(int connection) {
  // The time limit belongs to the socket, so it also applies to this connection's reads after the
  // handshake.
  const timeval bound{10, 0};
  setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  session_.reset(SSL_new(tlsContext_.get()));
  if (!session_ || SSL_set_fd(session_.get(), connection) != 1) return false;
  // A refused client certificate fails here, and OpenSSL sends the client its alert.
  if (SSL_accept(session_.get()) != 1) return false;
  std::string subject;
  // The get1 call hands over a reference of its own, hence X509_free. Without a certificate an
  // empty subject is still pushed, which keeps one entry per successful handshake.
  if (X509* peer = SSL_get1_peer_certificate(session_.get()); peer != nullptr) {
    subject = distinguishedName(X509_get_subject_name(peer));
    X509_free(peer);
  }
  std::lock_guard lock(mutex_);
  clientCertificates_.push_back(subject);
  changed_.notify_all();
  return true;
}

// Waits for bytes on `connection` and appends them; false on the stop or the client's close.
bool FakeWebSocketServer::readUntilStop(int connection, std::string& into) {
  pollfd entries[2] = {{connection, POLLIN, 0}, {wakePipe_[0], POLLIN, 0}};
  // Bytes the TLS layer has already decrypted are not seen by poll.
  const bool pending = session_ && SSL_pending(session_.get()) > 0;
  // When both descriptors are ready the stop wins and the client's bytes stay unread. This return
  // leaves clientClosed_ alone.
  if (!pending && (poll(entries, 2, -1) <= 0 || (entries[1].revents & POLLIN) != 0)) return false;
  char chunk[4096];
  const ssize_t received = session_
                               ? SSL_read(session_.get(), chunk, static_cast<int>(sizeof chunk))
                               : recv(connection, chunk, sizeof chunk, 0);
  // Zero is the client's orderly close and a negative value an error; both count as closed.
  if (received <= 0) {
    std::lock_guard lock(mutex_);
    clientClosed_ = true;
    changed_.notify_all();
    return false;
  }
  into.append(chunk, static_cast<std::size_t>(received));
  return true;
}

void FakeWebSocketServer::serve() {
  for (;;) {
    pollfd entries[2] = {{listener_.fd(), POLLIN, 0}, {wakePipe_[0], POLLIN, 0}};
    if (poll(entries, 2, -1) <= 0 || (entries[1].revents & POLLIN) != 0) return;
    const int connection = listener_.accept();
    if (connection < 0) continue;
    if (!tlsContext_ || startTls(connection)) serveConnection(connection);
    // The session goes before its descriptor, and must be gone before the next connection: sendAll
    // and readUntilStop choose TLS by whether session_ is set.
    session_.reset();
    close(connection);
    std::lock_guard lock(mutex_);
    // Reached after a failed TLS handshake too. The flag is not cleared again, so it stays true
    // during later connections.
    serverClosed_ = true;
    changed_.notify_all();
  }
}

void FakeWebSocketServer::serveConnection(int connection) {
  std::string input;
  const auto receive = [&](std::string& into) -> Result<bool> {
    return readUntilStop(connection, into);
  };
  const Result<HeadRead> read = readHead(input, kMaxRequestHead, receive);
  if (!read.ok() || read.value().end != HeadEnd::kComplete) return;
  {
    std::lock_guard lock(mutex_);
    // Puts back the blank line that the head comes without. Only the first request is kept.
    if (!request_) request_ = read.value().head + "\r\n\r\n";
    changed_.notify_all();
  }
  if (behaviour_ == Behaviour::kSilent) {
    // Keeps reading because only a read notices the client's close, which waitForClientClose waits
    // for.
    while (readUntilStop(connection, input)) {
    }
    return;
  }
  Result<HTTPHead> parsed = parseHTTPHead(read.value().head);
  const std::string key = parsed.ok() ? parsed.value().value("Sec-WebSocket-Key").value_or("") : "";
  sendAll(connection, answerFor(behaviour_, key));
  if (behaviour_ == Behaviour::kCloseAfterHandshake) return;
  if (behaviour_ == Behaviour::kStopReading) {
    // A small receive buffer, so that the client's writes back up after a few hundred kilobytes.
    const int smallest = 1;
    setsockopt(connection, SOL_SOCKET, SO_RCVBUF, &smallest, sizeof smallest);
    waitForStop();
    return;
  }

  FrameDecoder decoder(FrameDecoder::Side::kServer, kMaxMessage, true);
  MessageAssembler assembler(kMaxMessage);
  const auto fail = [&](const Error& error) {
    std::lock_guard lock(mutex_);
    frameError_ = error.message;
    changed_.notify_all();
  };
  // Frames may arrive in the same read as the head. Those bytes are decoded before any further
  // read and also start the raw record.
  decoder.feed(input);
  std::string bytes = input;
  for (;;) {
    Result<std::optional<Frame>> frame = decoder.next();
    if (!frame.ok()) return fail(frame.error());
    if (!frame.value()) {
      {
        // Recorded before the next read: that read may set clientClosed_, and waitForClientClose
        // then returns frameBytes_ at once.
        std::lock_guard lock(mutex_);
        frameBytes_ += bytes;
      }
      bytes.clear();
      if (!readUntilStop(connection, bytes)) return;
      decoder.feed(bytes);
      continue;
    }
    // The client only writes messages: a control frame from it is recorded as an error.
    if (static_cast<std::uint8_t>(frame.value()->opcode) >= 0x8) {
      return fail(Error{"unexpected control frame from the client", ErrorKind::kOther});
    }
    Result<std::optional<Message>> message = assembler.add(*frame.value());
    if (!message.ok()) return fail(message.error());
    // No message yet means a fragmented one is still open, so the next frame is needed.
    if (!message.value()) continue;
    // The filter must be in place before the message is published: a test woken by waitForMessage
    // may have the client write immediately, and that must already be dropped.
    if (behaviour_ == Behaviour::kVanishAfterFirstMessage) vanish(connection);
    {
      std::lock_guard lock(mutex_);
      messages_.push_back(std::move(message.value()->payload));
      changed_.notify_all();
    }
    if (behaviour_ == Behaviour::kVanishAfterFirstMessage) {
      waitForStop();
      return;
    }
    if (behaviour_ == Behaviour::kRefuseFirstMessage) {
      // The close code comes first, high byte leading: 0x03 * 256 + 0xF0 = 1008. The reason is a
      // separate literal because the hex escape would otherwise swallow the "acc" of "account".
      const std::string policyViolation = std::string("\x03\xf0", 2) + "account_mismatch";
      sendAll(connection, encodeFrame(Frame{true, false, Opcode::kClose, policyViolation}, {}));
      // Stays connected until the stop, so the client gets the close frame without an end of
      // stream behind it.
      waitForStop();
      return;
    }
  }
}

// Watches the pipe alone, so a client that closes meanwhile goes unrecorded. A negative poll, such
// as one interrupted by a signal, is repeated.
void FakeWebSocketServer::waitForStop() {
  pollfd entry{wakePipe_[0], POLLIN, 0};
  while (poll(&entry, 1, -1) < 0) {
  }
}

// A socket filter that keeps nothing: the kernel drops every segment that arrives for the
// connection before TCP handles it, as if the host had gone (no acknowledgement, no reset).
void FakeWebSocketServer::vanish(int connection) {
  // A filter returns how many bytes of a packet to keep; this single instruction returns 0 for
  // each.
  sock_filter dropAll[] = {BPF_STMT(BPF_RET | BPF_K, 0)};
  const sock_fprog program{1, dropAll};
  if (setsockopt(connection, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) != 0) {
    std::lock_guard lock(mutex_);
    frameError_ = "cannot attach the socket filter";
  }
}

std::optional<std::string> FakeWebSocketServer::waitForRequest(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // The wait's result is not needed: after a time-out request_ is still empty. It is copied out,
  // so repeated calls give the same head.
  changed_.wait_for(lock, timeout, [this] { return request_.has_value(); });
  return request_;
}

std::optional<std::string> FakeWebSocketServer::waitForMessage(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  if (!changed_.wait_for(lock, timeout, [this] { return !messages_.empty(); })) return std::nullopt;
  // Takes the message off the queue, so the next call waits for the one after it.
  std::string message = std::move(messages_.front());
  messages_.pop_front();
  return message;
}

std::optional<std::string> FakeWebSocketServer::waitForClientClose(
    std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  if (!changed_.wait_for(lock, timeout, [this] { return clientClosed_; })) return std::nullopt;
  return frameBytes_;
}

bool FakeWebSocketServer::waitForServerClose(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [this] { return serverClosed_; });
}

std::string FakeWebSocketServer::frameError() const {
  std::lock_guard lock(mutex_);
  return frameError_;
}

}  // namespace nimbrel::testing
