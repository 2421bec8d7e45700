#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>

#include "receiver/config/current.h"
#include "receiver/intake/report_intake.h"
#include "receiver/net/agent_sessions.h"
#include "receiver/net/answer_builders.h"
#include "receiver/net/peer_lines.h"
#include "receiver/trust/tls_setup.h"
#include "receiver/trust/web_accounts.h"
#include "receiver/trust/web_login.h"
#include "receiver/web/request_guard.h"

namespace nimbrel::receiver {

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
  // With -web-accounts: the accounts each viewer may see, replaced by a reload.
  Current<const WebAccounts> webAccounts;
  // Two builders: one long answer (the metrics of a large fleet) leaves the other free for pages.
  AnswerBuilders builders{2, kMaxAnswersInFlight};
  AgentSessions agents;
  PeerLines peerLines{receiver.steadyClock};  // what a peer causes is logged through it
};

}  // namespace nimbrel::receiver
