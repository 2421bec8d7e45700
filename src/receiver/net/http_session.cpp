#include "receiver/net/http_session.h"

#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <optional>
#include <type_traits>

#include "receiver/fleet/log_line.h"
#include "receiver/net/answer_slot.h"
#include "receiver/net/connection_ticket.h"
#include "receiver/net/streams.h"
#include "receiver/net/tls_stream.h"
#include "receiver/net/websocket_session.h"
#include "receiver/web/http_routes.h"

namespace nimbrel::receiver {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

// A request head is a line and a few headers; browsers send a few kilobytes of them.
constexpr std::size_t kMaxRequestHead = 16 * 1024;
// Nothing the receiver serves takes a body.
constexpr std::size_t kMaxRequestBody = 4 * 1024;
// The largest answer (/metrics of a big fleet) is a few megabytes: a reader that takes longer
// than this over it is dropped.
constexpr std::chrono::seconds kWriteDeadline{30};

// The socket of a connection, taken over by a socket with its strand as the executor's type. Every
// connection is accepted on a strand of its own (Listener::accept).
PlainSocket onItsStrand(asio::ip::tcp::socket socket) {
  const asio::any_io_executor executor = socket.get_executor();
  PlainSocket taken(*executor.target<Strand>());
  boost::system::error_code failed;
  const auto protocol = socket.local_endpoint(failed).protocol();
  const int handle = socket.release(failed);
  if (failed) return taken;
  taken.assign(protocol, handle, failed);
  if (failed) ::close(handle);
  return taken;
}

template <class Stream>
class HTTPSession : public std::enable_shared_from_this<HTTPSession<Stream>> {
  static constexpr bool kTLS = std::is_same_v<Stream, TLSSocketStream>;

 public:
  HTTPSession(std::shared_ptr<TLSSetup> tls, Stream stream,
              std::shared_ptr<ConnectionTicket> ticket, ServerShared& shared, Serves serves)
      : tls_(std::move(tls)),
        made_(tls_),
        checksClients_(tls_ != nullptr && tls_->clientTrust != nullptr),
        stream_(std::move(stream)),
        ticket_(std::move(ticket)),
        shared_(shared),
        serves_(serves) {}

  void start() {
    if constexpr (kTLS) {
      if (stream_.native_handle() == nullptr) {
        return logLine("{}: TLS: out of memory", ticket_->peer());
      }
      if (serves_ == Serves::kWeb) {
        askNoClientCertificate(stream_.native_handle());
      } else if (checksClients_) {
        verifyAt(stream_.native_handle(), shared_.receiver.clock());
      }
      expiresAfter(shared_.handshakeDeadline);
      stream_.async_handshake(
          beast::bind_front_handler(&HTTPSession::onHandshake, this->shared_from_this()));
    } else {
      read();
    }
  }

 private:
  void onHandshake(beast::error_code failed) {
    tls_.reset();
    if (failed == beast::error::timeout) return logIdle();
    if (failed) {
      // A client certificate refused says why: expired, revoked, of another CA.
      const long verified = SSL_get_verify_result(stream_.native_handle());
      if (verified != X509_V_OK) {
        return shared_.peerLines.log(fmt::format("{}: TLS: {} (client certificate: {})",
                                                 ticket_->peer(), failed.message(),
                                                 X509_verify_cert_error_string(verified)));
      }
      return shared_.peerLines.log(fmt::format("{}: TLS: {}", ticket_->peer(), failed.message()));
    }
    read();
  }

  void logIdle() {
    shared_.peerLines.log(fmt::format("{}: closed after {} s without a whole request",
                                      ticket_->peer(), shared_.handshakeDeadline.count()));
  }

  void read() {
    parser_.emplace();
    parser_->header_limit(kMaxRequestHead);
    parser_->body_limit(kMaxRequestBody);
    expiresAfter(shared_.handshakeDeadline);
    http::async_read(stream_, buffer_, *parser_,
                     beast::bind_front_handler(&HTTPSession::onRead, this->shared_from_this()));
  }

  void onRead(beast::error_code failed, std::size_t) {
    if (failed == http::error::end_of_stream) return;
    // A connection kept alive after an answer may well fall silent; only one that never finished
    // a request is worth a line.
    if (failed == beast::error::timeout) return served_ == 0 ? logIdle() : void();
    if (failed == http::error::header_limit)
      return answer(plainAnswer(431, "Request Header Fields Too Large"), false);
    if (failed == http::error::body_limit)
      return answer(plainAnswer(413, "Payload Too Large"), false);
    if (failed) {
      if (buffer_.size() > 0 || parser_->got_some()) answer(plainAnswer(400, "Bad Request"), false);
      return;
    }
    Request request = parser_->release();
    if (auto refused = shared_.guard.refusal(request)) return answer(std::move(*refused), false);
    if (beast::websocket::is_upgrade(request)) return upgrade(std::move(request));
    const bool head = request.method() == http::verb::head;
    const std::string_view target = request.target();
    const std::string_view path = target.substr(0, target.find('?'));
    // The health check is answered here and now and takes no slot: a load balancer sees the
    // receiver serving whatever other readers ask. The agents' own address serves nothing else
    // over HTTP, which costs nothing to say either.
    if (path == "/healthz" || serves_ == Serves::kAgents) {
      HTTPAnswer here = path == "/healthz" || path == shared_.receiver.options.path
                            ? answerRequest(shared_.receiver, request.method_string(), target)
                            : plainAnswer(404, "Not Found");
      const bool keep = request.keep_alive() && here.status < 400;
      return answer(std::move(here), keep, head);
    }
    // Given twice, the header is taken as one that is not Basic user:password.
    std::optional<std::string> authorization;
    if (shared_.login != nullptr) {
      const auto [first, last] = request.equal_range(http::field::authorization);
      if (first != last) {
        authorization = std::next(first) == last ? std::string(first->value()) : std::string();
      }
    }
    // A login held back, or one no check can be made for now, is answered here: guesses take no
    // answer slot from the readers logged in.
    if (shared_.login != nullptr) {
      if (const auto early = shared_.login->screen(authorization, ticket_->peer())) {
        return answer(refusedLogin(*early), false);
      }
    }
    // The slot is taken before the answer is built: when all are taken, the 503 costs nothing.
    slot_.emplace(shared_);
    if (!slot_->taken()) {
      slot_.reset();
      return answer(plainAnswer(503, "Service Unavailable"), false);
    }
    auto build = [self = this->shared_from_this(), strand = stream_.get_executor(),
                  method = std::string(request.method_string()), target = std::string(target),
                  keepAlive = request.keep_alive(), head, authorization = std::move(authorization),
                  peer = ticket_->peer()](const std::stop_token& stop) {
      // The login is checked here, off the network threads: bcrypt takes milliseconds or more.
      WebLogin* login = self->shared_.login;
      const LoginVerdict verdict =
          login == nullptr ? LoginVerdict::kAllowed : login->check(authorization, peer, stop);
      HTTPAnswer built = verdict == LoginVerdict::kAllowed
                             ? answerRequest(self->shared_.receiver, method, target, stop,
                                             self->scopeOf(authorization))
                             : refusedLogin(verdict);
      if (stop.stop_requested()) return;
      asio::post(strand, [self, built = std::move(built), keepAlive, head]() mutable {
        if (!self->slot_->hold(built.body.size())) built = plainAnswer(503, "Service Unavailable");
        // A request that went wrong ends its connection: whatever the client meant next is
        // suspect.
        const bool keep = keepAlive && built.status < 400;
        self->answer(std::move(built), keep, head);
      });
    };
    if (!shared_.builders.submit(std::move(build))) {
      slot_.reset();
      answer(plainAnswer(503, "Service Unavailable"), false);
    }
  }

  void upgrade(Request request) {
    const std::string_view target = request.target();
    if (serves_ == Serves::kWeb ||
        target.substr(0, target.find('?')) != shared_.receiver.options.path) {
      return answer(plainAnswer(404, "Not Found"), false);
    }
    const auto key = request.find(http::field::sec_websocket_key);
    if (request.method() != http::verb::get || key == request.end() ||
        !validWebSocketKey(std::string_view(key->value()))) {
      return answer(plainAnswer(400, "Bad Request"), false);
    }
    std::shared_ptr<const ClientIdentity> identity;
    if constexpr (kTLS) {
      if (checksClients_) {
        Result<std::shared_ptr<const ClientIdentity>> shown =
            clientIdentityOf(stream_.native_handle());
        if (!shown.ok()) {
          shared_.peerLines.log(fmt::format("{}: websocket refused: {} (-client-ca)",
                                            ticket_->peer(), shown.error().message));
          return answer(plainAnswer(403, "Forbidden: " + shown.error().message), false);
        }
        identity = std::move(shown).value();
      }
    }
    // Bytes that came after the request head belong to no WebSocket frame yet: a client waits
    // for the 101 before it sends frames. The connection goes on over the bare socket (under
    // TLS, the stream over it, its deadline off): the WebSocket stream keeps its own time, and
    // the timed stream would cost every idle agent its state and timers.
    if constexpr (kTLS) {
      stream_.expires_never();
      startWebSocketSession(std::move(stream_), std::move(request), std::move(ticket_), shared_,
                            std::move(identity), made_);
    } else {
      startWebSocketSession(onItsStrand(stream_.release_socket()), std::move(request),
                            std::move(ticket_), shared_, std::move(identity), made_);
    }
  }

  static HTTPAnswer refusedLogin(LoginVerdict verdict) {
    HTTPAnswer answer;
    switch (verdict) {
      case LoginVerdict::kAllowed:
      case LoginVerdict::kRefused:
        return loginRequired();
      case LoginVerdict::kHeldBack:
        answer = plainAnswer(429, "Too Many Requests: too many refused logins of late");
        break;
      case LoginVerdict::kNoCheckNow:
        answer = plainAnswer(503, "Service Unavailable: no login can be checked now");
        break;
    }
    // Emplaced, not assigned: g++ 12 warns (-Wrestrict) of a literal assigned to a string here.
    answer.headers.emplace("Retry-After", "1");
    return answer;
  }

  // The accounts the viewer who logged in with `authorization` may see: every one without
  // -web-accounts or for a viewer it does not name.
  AccountScope scopeOf(const std::optional<std::string>& authorization) const {
    const std::shared_ptr<const WebAccounts> accounts = shared_.webAccounts.get();
    if (!accounts || !authorization) return {};
    const std::optional<BasicCredentials> credentials = basicCredentials(*authorization);
    if (!credentials) return {};
    const WebAccounts::Accounts* limit = accounts->limitOf(credentials->user);
    return limit == nullptr ? AccountScope{} : AccountScope::only(*limit);
  }

  void answer(HTTPAnswer routed, bool keepAlive, bool head = false) {
    if (routed.chunks && !head) return answerInChunks(std::move(routed), keepAlive);
    auto response = std::make_shared<http::response<http::string_body>>(
        static_cast<http::status>(routed.status), 11);
    response->set(http::field::server, "nimbrel-receiver");
    response->set(http::field::content_type, routed.contentType);
    for (const auto& [name, value] : routed.headers) response->set(name, value);
    response->keep_alive(keepAlive);
    const std::size_t size = routed.body.size();
    if (!head) response->body() = std::move(routed.body);
    response->content_length(size);
    ++served_;
    expiresAfter(kWriteDeadline);
    http::async_write(
        stream_, *response,
        [self = this->shared_from_this(), response](beast::error_code failed, std::size_t) {
          self->onWrite(failed, response->keep_alive());
        });
  }

  // A long answer (CSV of the whole fleet) goes out chunked: each chunk is built on the answer
  // builders once the one before it is written, so that a slow reader holds one chunk and the
  // network threads only write.
  void answerInChunks(HTTPAnswer routed, bool keepAlive) {
    auto response = std::make_shared<http::response<http::empty_body>>(
        static_cast<http::status>(routed.status), 11);
    response->set(http::field::server, "nimbrel-receiver");
    response->set(http::field::content_type, routed.contentType);
    for (const auto& [name, value] : routed.headers) response->set(name, value);
    response->keep_alive(keepAlive);
    response->chunked(true);
    chunks_ = std::move(routed.chunks);
    ++served_;
    auto serializer = std::make_shared<http::response_serializer<http::empty_body>>(*response);
    expiresAfter(kWriteDeadline);
    http::async_write_header(stream_, *serializer,
                             [self = this->shared_from_this(), response, serializer, keepAlive](
                                 beast::error_code failed, std::size_t) {
                               if (failed) return self->onWrite(failed, false);
                               self->buildChunk(keepAlive);
                             });
  }

  void buildChunk(bool keepAlive) {
    auto job = [self = this->shared_from_this(), strand = stream_.get_executor(),
                keepAlive](const std::stop_token& stop) {
      std::optional<std::string> chunk = self->chunks_(stop);
      if (stop.stop_requested()) return;
      asio::post(strand, [self, chunk = std::move(chunk), keepAlive]() mutable {
        self->writeChunk(std::move(chunk), keepAlive);
      });
    };
    // The builders are full or stopping: the answer cannot be finished, and its connection ends.
    if (!shared_.builders.submit(std::move(job))) onWrite(beast::error::timeout, false);
  }

  void writeChunk(std::optional<std::string> chunk, bool keepAlive) {
    expiresAfter(kWriteDeadline);
    if (!chunk) {
      chunks_ = nullptr;
      return asio::async_write(
          stream_, http::make_chunk_last(),
          [self = this->shared_from_this(), keepAlive](beast::error_code failed, std::size_t) {
            self->onWrite(failed, keepAlive);
          });
    }
    // An empty chunk would read as the last one.
    if (chunk->empty()) return buildChunk(keepAlive);
    auto held = std::make_shared<std::string>(std::move(*chunk));
    asio::async_write(
        stream_, http::make_chunk(asio::buffer(*held)),
        [self = this->shared_from_this(), held, keepAlive](beast::error_code failed, std::size_t) {
          if (failed) return self->onWrite(failed, false);
          self->buildChunk(keepAlive);
        });
  }

  void onWrite(beast::error_code failed, bool keepAlive) {
    slot_.reset();
    if (failed) return;
    if (keepAlive) return read();
    beast::error_code ignored;
    if constexpr (kTLS) {
      stream_.next_layer().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    } else {
      beast::get_lowest_layer(stream_).socket().shutdown(asio::ip::tcp::socket::shutdown_send,
                                                         ignored);
    }
  }

  // A deadline for the operations to come, as Beast's timed stream keeps one.
  void expiresAfter(std::chrono::steady_clock::duration after) {
    if constexpr (kTLS) {
      stream_.expires_after(after);
    } else {
      beast::get_lowest_layer(stream_).expires_after(after);
    }
  }

  // The TLS the stream was made with (none in plain HTTP), kept until the handshake is done: its
  // verification needs the setup's CRLs, nothing after it does.
  std::shared_ptr<TLSSetup> tls_;
  const std::weak_ptr<TLSSetup> made_;
  const bool checksClients_;
  Stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::shared_ptr<ConnectionTicket> ticket_;
  ServerShared& shared_;
  const Serves serves_;
  std::size_t served_ = 0;
  std::optional<AnswerSlot> slot_;
  ChunkSource chunks_;  // of the answer being written in chunks
};

}  // namespace

void startSession(asio::ip::tcp::socket socket, std::string peer, ServerShared& shared,
                  Serves serves) {
  auto ticket = std::make_shared<ConnectionTicket>(shared.receiver.metrics, std::move(peer));
  if (std::shared_ptr<TLSSetup> tls = shared.tls.get()) {
    TLSSocketStream stream(onItsStrand(std::move(socket)), tls->context->native_handle());
    std::make_shared<HTTPSession<TLSSocketStream>>(std::move(tls), std::move(stream),
                                                   std::move(ticket), shared, serves)
        ->start();
  } else {
    std::make_shared<HTTPSession<PlainStream>>(nullptr, PlainStream(std::move(socket)),
                                               std::move(ticket), shared, serves)
        ->start();
  }
}

void refuseSession(asio::ip::tcp::socket socket, bool tls) {
  beast::error_code ignored;
  if (!tls) {
    static constexpr std::string_view kAnswer =
        "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain\r\nContent-Length: 24\r\n"
        "Connection: close\r\n\r\n503 Service Unavailable\n";
    // The answer is small and the socket new, so it fits the send buffer; never wait for it.
    socket.non_blocking(true, ignored);
    socket.write_some(asio::buffer(kAnswer), ignored);
    // A request already received is read and dropped: closed unread, it would turn the end of
    // the connection into a reset that can overtake the 503.
    std::array<char, 4096> request{};
    socket.read_some(asio::buffer(request), ignored);
  }
  socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

}  // namespace nimbrel::receiver
