#pragma once

#include <openssl/ssl.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/role.hpp>
#include <cstddef>
#include <memory>
#include <string>

#include "receiver/net/streams.h"

namespace nimbrel::receiver {

// A timer on a connection's strand.
using StrandTimer =
    boost::asio::basic_waitable_timer<std::chrono::steady_clock,
                                      boost::asio::wait_traits<std::chrono::steady_clock>, Strand>;

// What a TLS stream's operations and the BIO through which OpenSSL reads and writes the socket
// share. Held by pointer, so that moving the stream leaves the BIO's reference valid, and shared
// with the write of the bytes the socket could not take at once.
struct TLSSocketCore {
  TLSSocketCore(PlainSocket taken, SSL* made);
  ~TLSSocketCore();
  TLSSocketCore(const TLSSocketCore&) = delete;
  TLSSocketCore& operator=(const TLSSocketCore&) = delete;

  PlainSocket socket;
  SSL* ssl;
  // What OpenSSL wrote that the socket could not take at once (a peer that does not read),
  // written out by Asio; held only until it is written.
  std::string unsent;
  std::string sending;  // the part of it being written now
  bool flushing = false;
  boost::system::error_code writeFailed;  // the socket refused a write: the connection is over
  int lastError = 0;                      // errno of the socket's last failed read or write
  char peeked = 0;                        // the byte a wait for input looks at without taking
  // The deadline of the pending operations (none: the WebSocket stream keeps its own time), and
  // its timer, which runs only while an operation is pending, as Beast's timed stream's does.
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  std::unique_ptr<StrandTimer> deadlineTimer;
  int pending = 0;        // operations pending
  bool timedOut = false;  // the deadline passed: the socket is closed
  // Woken (cancelled) whenever a write of `sending` ends: what waits for the bytes to be out.
  StrandTimer drained;
};

enum class TLSStep { kHandshake, kRead, kWrite, kShutdown };

// One call into OpenSSL for `step` and what came of it: > 0 done (`done` bytes), else the
// SSL_get_error() of it.
struct TLSCall {
  int result = 0;
  int failure = SSL_ERROR_NONE;
  std::size_t done = 0;
};
TLSCall callOpenSSL(TLSSocketCore& core, TLSStep step, void* data, std::size_t size);
// The error a failed call ends its operation with, as Asio's TLS stream named it, so that the
// sessions' handling and log lines stay what they were.
boost::system::error_code failureOf(TLSSocketCore& core, const TLSCall& call);
// Starts writing what OpenSSL left unsent, unless that is already going on.
void flushUnsent(const std::shared_ptr<TLSSocketCore>& core);
// Runs the deadline's timer while an operation is pending and a deadline is set; stops it else.
void watchDeadline(const std::shared_ptr<TLSSocketCore>& core);

// One handshake, read, write or shutdown on the stream, resumed on the connection's strand each
// time the socket may have moved: OpenSSL reads and writes the socket itself, and the operation
// waits for input with a one-byte peek (Asio retries it on every readiness, so no wake-up is lost
// between OpenSSL's last read and the wait), for unsent bytes by the `drained` timer.
template <TLSStep kStep>
class TLSOperation {
 public:
  TLSOperation(std::shared_ptr<TLSSocketCore> core, void* data, std::size_t size,
               std::shared_ptr<std::string> copied = nullptr)
      : core_(std::move(core)), data_(data), size_(size), copied_(std::move(copied)) {}

  template <class Self>
  void operator()(Self& self, boost::system::error_code waited = {}, std::size_t /*unused*/ = 0) {
    TLSSocketCore& core = *core_;
    switch (state_) {
      case State::kStart:
        // Never completed from within the initiating call.
        state_ = State::kRun;
        ++core.pending;
        watchDeadline(core_);
        return boost::asio::post(core.socket.get_executor(), std::move(self));
      case State::kPeeked:
        // At the end of the stream OpenSSL reads it itself (close_notify or not).
        if (waited && waited != boost::asio::error::eof) return finish(self, waited, 0);
        break;
      case State::kDrained:  // woken by a write's end, whatever it was; checked below
      case State::kRun:
        break;
    }
    state_ = State::kRun;
    if (core.timedOut) return finish(self, boost::beast::error::timeout, 0);
    if (!core.socket.is_open()) return finish(self, boost::asio::error::bad_descriptor, 0);
    if (core.writeFailed) return finish(self, core.writeFailed, 0);
    // A write waits for the bytes before it, so that what is held unsent is one record at most.
    if ((kStep == TLSStep::kWrite || shutDown_) && core.flushing) return waitDrained(self);
    if (shutDown_) return finish(self, {}, 0);
    const TLSCall call = callOpenSSL(core, kStep, data_, size_);
    flushUnsent(core_);
    if (call.result > 0) {
      if constexpr (kStep == TLSStep::kShutdown) {
        shutDown_ = true;
        if (core.flushing) return waitDrained(self);
      }
      return finish(self, {}, call.done);
    }
    if (call.failure == SSL_ERROR_WANT_READ) {
      state_ = State::kPeeked;
      return core.socket.async_receive(boost::asio::buffer(&core.peeked, 1),
                                       boost::asio::socket_base::message_peek, std::move(self));
    }
    finish(self, failureOf(core, call), 0);
  }

 private:
  enum class State { kStart, kRun, kPeeked, kDrained };

  template <class Self>
  void waitDrained(Self& self) {
    state_ = State::kDrained;
    core_->drained.async_wait(std::move(self));
  }

  template <class Self>
  void finish(Self& self, boost::system::error_code failed, std::size_t done) {
    copied_.reset();
    if (core_->timedOut && failed) failed = boost::beast::error::timeout;
    --core_->pending;
    watchDeadline(core_);
    if constexpr (kStep == TLSStep::kShutdown || kStep == TLSStep::kHandshake) {
      self.complete(failed);
    } else {
      self.complete(failed, done);
    }
  }

  std::shared_ptr<TLSSocketCore> core_;
  void* data_;
  std::size_t size_;
  std::shared_ptr<std::string> copied_;  // a write's buffers gathered into one record
  State state_ = State::kStart;
  bool shutDown_ = false;  // the shutdown is done; waits for its close_notify to be written
};

// A TLS connection of the receiver's, server side, in which OpenSSL reads and writes the socket
// itself (through a BIO of the stream's own), so that an idle connection holds only what OpenSSL
// keeps: no record buffer of a layer above it, OpenSSL's own released between records
// (SSL_MODE_RELEASE_BUFFERS). One read and one write may be pending at once, as Beast asks of a
// stream; every operation runs on the socket's strand. Closing the socket (next_layer(), as
// Beast's WebSocket time-outs do) ends the pending operations; OpenSSL never touches a closed
// descriptor. expires_after() gives the operations a deadline, as Beast's timed stream does: past
// it the socket is closed and they end with beast::error::timeout.
class TLSSocketStream {
 public:
  using executor_type = Strand;
  using next_layer_type = PlainSocket;

  // A connection accepted on `socket`, to be served with `context`. Should OpenSSL have no memory
  // for it, the socket is closed and every operation fails.
  TLSSocketStream(PlainSocket socket, SSL_CTX* context);

  executor_type get_executor() noexcept { return core_->socket.get_executor(); }
  PlainSocket& next_layer() { return core_->socket; }
  SSL* native_handle() { return core_->ssl; }

  void expires_after(std::chrono::steady_clock::duration after);
  void expires_never();

  // The server's side of the handshake.
  template <class Handler>
  auto async_handshake(Handler&& handler) {
    return boost::asio::async_compose<Handler, void(boost::system::error_code)>(
        TLSOperation<TLSStep::kHandshake>(core_, nullptr, 0), handler, core_->socket);
  }

  template <class MutableBuffers, class Handler>
  auto async_read_some(const MutableBuffers& buffers, Handler&& handler) {
    boost::asio::mutable_buffer first;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      if (boost::asio::mutable_buffer(*it).size() != 0) {
        first = *it;
        break;
      }
    }
    return boost::asio::async_compose<Handler, void(boost::system::error_code, std::size_t)>(
        TLSOperation<TLSStep::kRead>(core_, first.data(), first.size()), handler, core_->socket);
  }

  // Writes one record at most; a write of several buffers (a frame's head and its payload) is
  // gathered into one record.
  template <class ConstBuffers, class Handler>
  auto async_write_some(const ConstBuffers& buffers, Handler&& handler) {
    std::shared_ptr<std::string> copied;
    boost::asio::const_buffer first;
    std::size_t pieces = 0;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      const boost::asio::const_buffer piece(*it);
      if (piece.size() == 0) continue;
      if (++pieces == 1) first = piece;
    }
    std::size_t size = std::min(first.size(), kMaxRecord);
    void* data = const_cast<void*>(first.data());
    if (pieces > 1) {
      copied = std::make_shared<std::string>();
      for (auto it = boost::asio::buffer_sequence_begin(buffers);
           it != boost::asio::buffer_sequence_end(buffers) && copied->size() < kMaxRecord; ++it) {
        const boost::asio::const_buffer piece(*it);
        copied->append(static_cast<const char*>(piece.data()),
                       std::min(piece.size(), kMaxRecord - copied->size()));
      }
      data = copied->data();
      size = copied->size();
    }
    return boost::asio::async_compose<Handler, void(boost::system::error_code, std::size_t)>(
        TLSOperation<TLSStep::kWrite>(core_, data, size, std::move(copied)), handler,
        core_->socket);
  }

  // Sends close_notify and waits for the peer's, as Asio's stream does.
  template <class Handler>
  auto async_shutdown(Handler&& handler) {
    return boost::asio::async_compose<Handler, void(boost::system::error_code)>(
        TLSOperation<TLSStep::kShutdown>(core_, nullptr, 0), handler, core_->socket);
  }

 private:
  // The plaintext of one TLS record.
  static constexpr std::size_t kMaxRecord = 16 * 1024;

  std::shared_ptr<TLSSocketCore> core_;
};

// The end of a WebSocket connection over the stream: close_notify both ways (Beast finds this by
// the stream's namespace).
template <class Handler>
void async_teardown(boost::beast::role_type /*role*/, TLSSocketStream& stream, Handler&& handler) {
  stream.async_shutdown(std::forward<Handler>(handler));
}

}  // namespace nimbrel::receiver
