#pragma once

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "receiver/net/agent_sessions.h"
#include "receiver/net/answer_builders.h"
#include "receiver/config/current.h"
#include "receiver/intake/report_intake.h"
#include "receiver/web/request_guard.h"
#include "receiver/trust/tls_setup.h"
#include "receiver/trust/web_login.h"

namespace nimbrel::receiver {

using PlainStream = boost::beast::tcp_stream;
// A connection's strand: every accepted connection runs on one of its own.
using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;
// What a plain WebSocket session reads and writes, once the HTTP opening is done: the bare socket,
// with its strand as its executor's type, so that no operation pending on an idle connection holds
// a type-erased copy of the strand (each one allocated).
using PlainSocket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, Strand>;

// What one listening address serves. /healthz is served everywhere, for load balancers.
enum class Serves {
  kEverything,  // one address for all, without -web-listen
  kAgents,      // -listen with -web-listen: the WebSocket path; 404 for the rest
  kWeb,         // -web-listen: the page, the API and the metrics; no agent
};

// What the server's connections share besides the receiver's own state.
struct ServerShared {
  ServerShared(ReceiverContext& context, std::shared_ptr<TLSSetup> tlsSetup)
      : receiver(context), servesTLS(tlsSetup != nullptr), tls(std::move(tlsSetup)) {}

  ReceiverContext& receiver;
  const bool servesTLS;   // wss and https
  Current<TLSSetup> tls;  // what a new connection's handshake uses, replaced by a reload
  // A request head, a TLS handshake, a WebSocket opening or closing must be done within this: a
  // half-open handshake holds a connection no longer.
  std::chrono::seconds handshakeDeadline{10};
  // HTTP answers being built or written at once; more get a short 503, so that a crowd of slow
  // readers of /metrics cannot make the receiver hold many copies of a large answer. /healthz
  // takes none: it is never queued behind other answers.
  static constexpr int kMaxAnswersInFlight = 32;
  std::atomic<int> answersInFlight{0};
  // The bytes of the answers being written at once: slow readers of large pages or of /metrics
  // hold no more than this between them (an answer alone is written whatever its size, so that a
  // large fleet's /metrics is always served to one reader).
  static constexpr std::size_t kMaxAnswerBytes = std::size_t{32} << 20;
  std::atomic<std::size_t> answerBytesInFlight{0};
  RequestGuard guard;         // the names and origins the receiver answers to
  WebLogin* login = nullptr;  // with -web-users: the page, API and metrics ask for a login
  // Two builders: one long answer (the metrics of a large fleet) leaves the other free for pages.
  AnswerBuilders builders{2, kMaxAnswersInFlight};
  AgentSessions agents;
};

// One of the answers in flight, taken before the answer is built and given back when it is
// written or dropped.
class AnswerSlot {
 public:
  explicit AnswerSlot(ServerShared& shared) : shared_(shared) {
    taken_ = shared_.answersInFlight.fetch_add(1) < ServerShared::kMaxAnswersInFlight;
    if (!taken_) shared_.answersInFlight.fetch_sub(1);
  }
  ~AnswerSlot() {
    if (taken_) shared_.answersInFlight.fetch_sub(1);
    if (bytes_ != 0) shared_.answerBytesInFlight.fetch_sub(bytes_);
  }
  AnswerSlot(const AnswerSlot&) = delete;
  AnswerSlot& operator=(const AnswerSlot&) = delete;
  bool taken() const { return taken_; }

  // Counts a built answer of `bytes` against the answers' budget until the slot is given back;
  // false, counting nothing, when the answers being written already hold the budget.
  bool hold(std::size_t bytes) {
    const std::size_t before = shared_.answerBytesInFlight.fetch_add(bytes);
    if (before != 0 && before + bytes > ServerShared::kMaxAnswerBytes) {
      shared_.answerBytesInFlight.fetch_sub(bytes);
      return false;
    }
    bytes_ = bytes;
    return true;
  }

 private:
  ServerShared& shared_;
  bool taken_ = false;
  std::size_t bytes_ = 0;
};

// Held by a connection from its accept to its end: counts it as open.
class ConnectionTicket {
 public:
  ConnectionTicket(Metrics& metrics, std::string peer) : metrics_(metrics), peer_(std::move(peer)) {
    metrics_.connectionOpened();
  }
  ~ConnectionTicket() { metrics_.connectionClosed(); }
  ConnectionTicket(const ConnectionTicket&) = delete;
  ConnectionTicket& operator=(const ConnectionTicket&) = delete;
  const std::string& peer() const { return peer_; }

 private:
  Metrics& metrics_;
  std::string peer_;
};

}  // namespace nimbrel::receiver
