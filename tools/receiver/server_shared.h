#pragma once

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "agent_sessions.h"
#include "answer_builders.h"
#include "report_intake.h"
#include "request_guard.h"

namespace nimbrel::receiver {

using PlainStream = boost::beast::tcp_stream;
using TLSStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

// What the server's connections share besides the receiver's own state.
struct ServerShared {
  ServerShared(ReceiverContext& context, boost::asio::ssl::context* tlsContext)
      : receiver(context), tls(tlsContext) {}

  ReceiverContext& receiver;
  boost::asio::ssl::context* tls = nullptr;  // wss and https when set
  // A request head, a TLS handshake, a WebSocket opening or closing must be done within this: a
  // half-open handshake holds a connection no longer.
  std::chrono::seconds handshakeDeadline{10};
  // HTTP answers being built or written at once; more get a short 503, so that a crowd of slow
  // readers of /metrics cannot make the receiver hold many copies of a large answer. /healthz
  // takes none: it is never queued behind other answers.
  static constexpr int kMaxAnswersInFlight = 32;
  std::atomic<int> answersInFlight{0};
  RequestGuard guard;  // the names and origins the receiver answers to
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
  }
  AnswerSlot(const AnswerSlot&) = delete;
  AnswerSlot& operator=(const AnswerSlot&) = delete;
  bool taken() const { return taken_; }

 private:
  ServerShared& shared_;
  bool taken_ = false;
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
