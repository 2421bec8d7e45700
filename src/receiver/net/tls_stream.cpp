#include "receiver/net/tls_stream.h"

#include <openssl/err.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstring>

namespace nimbrel::receiver {
namespace {

// What OpenSSL may leave unsent to a peer that does not read: a record that Beast wrote (the
// writes wait for the one before) and the alerts and key updates its reads answer with. A peer
// that makes the receiver answer more without reading is dropped.
constexpr std::size_t kMaxUnsent = 64 * 1024;

TLSSocketCore& coreOf(BIO* bio) {
  return *static_cast<TLSSocketCore*>(BIO_get_data(bio));
}

int readSocket(BIO* bio, char* data, int size) {
  TLSSocketCore& core = coreOf(bio);
  BIO_clear_retry_flags(bio);
  if (!core.socket.is_open()) {
    core.lastError = EBADF;
    return -1;
  }
  ssize_t got = 0;
  do {
    got = ::recv(core.socket.native_handle(), data, static_cast<std::size_t>(size), MSG_DONTWAIT);
  } while (got < 0 && errno == EINTR);
  if (got > 0) return static_cast<int>(got);
  if (got == 0) {
    BIO_set_flags(bio, BIO_FLAGS_IN_EOF);
    return 0;
  }
  if (errno == EAGAIN || errno == EWOULDBLOCK) {
    BIO_set_retry_read(bio);
  } else {
    core.lastError = errno;
  }
  return -1;
}

// Never asks OpenSSL to retry: what the socket does not take now is kept and written by Asio, which
// waits for the socket without losing a wake-up.
int writeSocket(BIO* bio, const char* data, int size) {
  TLSSocketCore& core = coreOf(bio);
  BIO_clear_retry_flags(bio);
  if (core.writeFailed || !core.socket.is_open()) {
    core.lastError = core.writeFailed ? core.writeFailed.value() : EBADF;
    return -1;
  }
  const auto length = static_cast<std::size_t>(size);
  std::size_t sent = 0;
  if (core.unsent.empty() && !core.flushing) {
    ssize_t wrote = 0;
    do {
      wrote = ::send(core.socket.native_handle(), data, length, MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (wrote < 0 && errno == EINTR);
    if (wrote < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      core.lastError = errno;
      return -1;
    }
    sent = wrote < 0 ? 0 : static_cast<std::size_t>(wrote);
  }
  if (sent == length) return size;
  if (core.unsent.size() + (length - sent) > kMaxUnsent) {
    core.lastError = ENOBUFS;
    return -1;
  }
  core.unsent.append(data + sent, length - sent);
  return size;
}

long controlSocket(BIO* bio, int command, long /*number*/, void* /*pointer*/) {
  switch (command) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_EOF:
      return BIO_test_flags(bio, BIO_FLAGS_IN_EOF) != 0 ? 1 : 0;
    default:
      return 0;
  }
}

int createSocket(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

const BIO_METHOD* socketMethod() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* made =
        BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "nimbrel-receiver socket");
    if (made == nullptr) return made;
    BIO_meth_set_write(made, writeSocket);
    BIO_meth_set_read(made, readSocket);
    BIO_meth_set_ctrl(made, controlSocket);
    BIO_meth_set_create(made, createSocket);
    return made;
  }();
  return method;
}

void writeSome(const std::shared_ptr<TLSSocketCore>& core) {
  boost::asio::async_write(
      core->socket, boost::asio::buffer(core->sending),
      [weak = std::weak_ptr<TLSSocketCore>(core)](boost::system::error_code failed, std::size_t) {
        const std::shared_ptr<TLSSocketCore> held = weak.lock();
        if (!held) return;
        std::string().swap(held->sending);
        if (failed) {
          held->writeFailed = failed;
          std::string().swap(held->unsent);
        } else if (!held->unsent.empty()) {
          held->sending.swap(held->unsent);
          return writeSome(held);
        }
        held->flushing = false;
        held->drained.cancel();
      });
}

}  // namespace

TLSSocketCore::TLSSocketCore(PlainSocket taken, SSL* made)
    : socket(std::move(taken)),
      ssl(made),
      drained(socket.get_executor(), std::chrono::steady_clock::time_point::max()) {}

TLSSocketCore::~TLSSocketCore() {
  SSL_free(ssl);
}

TLSSocketStream::TLSSocketStream(PlainSocket socket, SSL_CTX* context)
    : core_(std::make_shared<TLSSocketCore>(std::move(socket), SSL_new(context))) {
  boost::system::error_code ignored;
  core_->socket.non_blocking(true, ignored);
  BIO* own = core_->ssl == nullptr || socketMethod() == nullptr ? nullptr : BIO_new(socketMethod());
  if (own == nullptr) {
    ERR_clear_error();
    core_->socket.close(ignored);
    return;
  }
  BIO_set_data(own, core_.get());
  SSL_set_bio(core_->ssl, own, own);
  SSL_set_accept_state(core_->ssl);
  // OpenSSL reads what the socket holds at once, not a record's head and body apart: fewer
  // reads of the socket a report. Its buffer is still released once it holds nothing (and it
  // answers "want read" only when it has nothing left to give, so no wait misses a record).
  SSL_set_read_ahead(core_->ssl, 1);
}

void TLSSocketStream::expires_after(std::chrono::steady_clock::duration after) {
  core_->deadline = std::chrono::steady_clock::now() + after;
  watchDeadline(core_);
}

void TLSSocketStream::expires_never() {
  core_->deadline = std::chrono::steady_clock::time_point::max();
  watchDeadline(core_);
}

void watchDeadline(const std::shared_ptr<TLSSocketCore>& core) {
  using Clock = std::chrono::steady_clock;
  if (core->pending == 0 || core->deadline == Clock::time_point::max()) {
    // An idle connection keeps no timer.
    if (core->deadlineTimer) core->deadlineTimer->cancel();
    core->deadlineTimer.reset();
    return;
  }
  if (core->deadlineTimer && core->deadlineTimer->expiry() == core->deadline) return;
  if (!core->deadlineTimer) {
    core->deadlineTimer = std::make_unique<StrandTimer>(core->socket.get_executor());
  }
  core->deadlineTimer->expires_at(core->deadline);
  core->deadlineTimer->async_wait(
      [weak = std::weak_ptr<TLSSocketCore>(core)](boost::system::error_code waited) {
        const std::shared_ptr<TLSSocketCore> held = weak.lock();
        if (waited || !held || !held->deadlineTimer) return;
        // A wait that ended just as the deadline moved is not the deadline's.
        if (held->deadlineTimer->expiry() > Clock::now()) return;
        held->timedOut = true;
        boost::system::error_code ignored;
        held->socket.close(ignored);
      });
}

TLSCall callOpenSSL(TLSSocketCore& core, TLSStep step, void* data, std::size_t size) {
  TLSCall call;
  if ((step == TLSStep::kRead || step == TLSStep::kWrite) && size == 0) {
    call.result = 1;
    return call;
  }
  ERR_clear_error();
  core.lastError = 0;
  switch (step) {
    case TLSStep::kHandshake:
      call.result = SSL_do_handshake(core.ssl);
      break;
    case TLSStep::kRead:
      call.result = SSL_read_ex(core.ssl, data, size, &call.done);
      break;
    case TLSStep::kWrite:
      call.result = SSL_write_ex(core.ssl, data, size, &call.done);
      break;
    case TLSStep::kShutdown:
      // As Asio's stream: the first call sends close_notify, the second waits for the peer's.
      call.result = SSL_shutdown(core.ssl);
      if (call.result == 0) call.result = SSL_shutdown(core.ssl);
      break;
  }
  if (call.result <= 0) call.failure = SSL_get_error(core.ssl, call.result);
  return call;
}

boost::system::error_code failureOf(TLSSocketCore& core, const TLSCall& call) {
  const unsigned long queued = ERR_get_error();
  ERR_clear_error();
  namespace ssl_error = boost::asio::ssl::error;
  switch (call.failure) {
    case SSL_ERROR_ZERO_RETURN:
      return boost::asio::error::eof;
    case SSL_ERROR_SSL:
      // The end of the stream before close_notify: Asio names it so.
      if (ERR_GET_LIB(queued) == ERR_LIB_SSL &&
          ERR_GET_REASON(queued) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        return ssl_error::stream_truncated;
      }
      return {static_cast<int>(queued), boost::asio::error::get_ssl_category()};
    case SSL_ERROR_SYSCALL:
      if (core.writeFailed) return core.writeFailed;
      if (core.lastError != 0) return {core.lastError, boost::system::system_category()};
      if (queued != 0) return {static_cast<int>(queued), boost::asio::error::get_ssl_category()};
      return ssl_error::unspecified_system_error;
    default:
      return ssl_error::unexpected_result;
  }
}

void flushUnsent(const std::shared_ptr<TLSSocketCore>& core) {
  if (core->flushing || core->unsent.empty() || core->writeFailed) return;
  core->flushing = true;
  core->sending.swap(core->unsent);
  writeSome(core);
}

}  // namespace nimbrel::receiver
