#include "receiver/net/websocket_session.h"

#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "base/log_text.h"
#include "receiver/fleet/log_line.h"
#include "receiver/net/tls_stream.h"

namespace nimbrel::receiver {
namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;

template <class Stream>
class WebSocketSession : public std::enable_shared_from_this<WebSocketSession<Stream>> {
 public:
  WebSocketSession(std::weak_ptr<TLSSetup> tls, Stream stream,
                   std::shared_ptr<ConnectionTicket> ticket, ServerShared& shared,
                   std::shared_ptr<const ClientIdentity> identity)
      : tls_(std::move(tls)),
        ws_(std::move(stream)),
        ticket_(std::move(ticket)),
        shared_(shared),
        identity_(std::move(identity)) {}
  ~WebSocketSession() {
    if (registered_) shared_.agents.remove(agentID_);
  }
  WebSocketSession(const WebSocketSession&) = delete;
  WebSocketSession& operator=(const WebSocketSession&) = delete;

  void start(Request request) {
    request_ = std::make_unique<Request>(std::move(request));
    // The WebSocket stream keeps its own time: the handshake deadline for the opening and the
    // closing, the idle time-out while reading.
    ws_.set_option(websocket::stream_base::timeout{shared_.handshakeDeadline,
                                                   shared_.receiver.options.idleTimeout, false});
    // Compression only when the client asks, and without context takeover either way, so that a
    // connection holds no compression window between messages.
    websocket::permessage_deflate deflate;
    deflate.server_enable = true;
    deflate.server_no_context_takeover = true;
    deflate.client_no_context_takeover = true;
    ws_.set_option(deflate);
    ws_.read_message_max(kMaxReportSize);
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& answer) { answer.set("Server", "nimbrel-receiver"); }));
    ws_.async_accept(*request_, beast::bind_front_handler(&WebSocketSession::onAccept,
                                                          this->shared_from_this()));
  }

 private:
  void onAccept(beast::error_code failed) {
    request_.reset();
    if (failed) return logPeer(fmt::format("{}: websocket: {}", ticket_->peer(), failed.message()));
    // At a stop the agent is told the receiver is going away (1001) before its connection ends;
    // after a reload that no longer allows it, why.
    agentID_ = shared_.agents.add(
        [weak = this->weak_from_this(), strand = ws_.get_executor()](std::uint16_t code,
                                                                     std::string why) {
          boost::asio::post(strand, [weak, code, why = std::move(why)] {
            if (auto self = weak.lock()) self->close(code, why);
          });
        },
        ticket_->peer(), identity_);
    registered_ = true;
    // A reload between this connection's handshake and now did not see it: it is checked here
    // against what the reload took in.
    if (const std::shared_ptr<TLSSetup> current = shared_.tls.get();
        identity_ && current != tls_.lock() && current->clientTrust) {
      const SystemTime now = shared_.receiver.clock();
      if (const auto refused = current->clientTrust->refusal(identity_->chain(), now)) {
        logLine("{}: closed: client certificate: {}", ticket_->peer(), *refused);
        return close(AgentSessions::kPolicyViolation, "certificate_refused");
      }
    }
    read();
  }

  // Starts the closing handshake once; the read still pending ends with the peer's close.
  void close(std::uint16_t code, std::string_view why) {
    if (closing_) return;
    closing_ = true;
    websocket::close_reason reason(code);
    reason.reason = std::string(why);
    ws_.async_close(reason, [self = this->shared_from_this()](beast::error_code) {});
  }

  // Between two reports the read waits for at most one byte of the next message: an idle agent's
  // pending read holds no message buffer (a whole read prepares 1.5 KiB before a byte arrives).
  // Once the message has begun, the rest is read whole.
  void read() {
    ws_.async_read_some(
        buffer_, 1,
        beast::bind_front_handler(&WebSocketSession::onFirstByte, this->shared_from_this()));
  }

  void onFirstByte(beast::error_code failed, std::size_t) {
    if (failed || ws_.is_message_done()) return onRead(failed, buffer_.size());
    ws_.async_read(buffer_,
                   beast::bind_front_handler(&WebSocketSession::onRead, this->shared_from_this()));
  }

  void onRead(beast::error_code failed, std::size_t) {
    if (failed == websocket::error::closed) return;
    if (failed == beast::error::timeout) {
      return logPeer(fmt::format("{}: closed after {} s without a message", ticket_->peer(),
                                 shared_.receiver.options.idleTimeout.count()));
    }
    // Beast has already failed these connections with their close codes (1009, 1007).
    if (failed == websocket::error::message_too_big) {
      return count({std::nullopt, Rejection::kTooLarge,
                    "over " + std::to_string(kMaxReportSize) + " bytes"});
    }
    if (failed == websocket::error::bad_frame_payload) {
      return count({std::nullopt, Rejection::kNotJSON, "text not UTF-8"});
    }
    // An agent that stops or loses its network goes without a closing handshake: that is no
    // news worth a line per agent when a whole fleet reconnects.
    if (failed == boost::asio::error::eof || failed == boost::asio::error::connection_reset) return;
    if (failed) return logPeer(fmt::format("{}: websocket: {}", ticket_->peer(), failed.message()));
    CheckedReport checked;
    if (!ws_.got_text()) {
      checked = {std::nullopt, Rejection::kBinary, std::to_string(buffer_.size()) + " bytes"};
      shared_.receiver.metrics.reportRejected(Rejection::kBinary);
    } else {
      checked = takeReport(shared_.receiver, beast::buffers_to_string(buffer_.data()),
                           ticket_->peer(), identity_ ? identity_->account() : std::string_view());
    }
    // A reload closes the connections of accounts it no longer allows: the session's is known.
    if (checked.report && !identity_ && checked.report->AccountID != account_) {
      account_ = checked.report->AccountID;
      shared_.agents.setAccount(agentID_, account_);
    }
    // An idle connection keeps no message buffer.
    buffer_.consume(buffer_.size());
    buffer_.shrink_to_fit();
    if (checked.report) return read();
    logPeer(refusalLine(ticket_->peer(), checked));
    close(closeCodeOf(checked.rejection), rejectionName(checked.rejection));
  }

  void count(const CheckedReport& refused) {
    shared_.receiver.metrics.reportRejected(refused.rejection);
    logPeer(refusalLine(ticket_->peer(), refused));
  }

  void logPeer(std::string line) { shared_.peerLines.log(std::move(line)); }

  // The setup the handshake took, to tell whether a reload came since: the connection does not
  // keep it (nor its CRLs) alive.
  const std::weak_ptr<TLSSetup> tls_;
  websocket::stream<Stream> ws_;
  beast::flat_buffer buffer_;
  std::unique_ptr<Request> request_;  // the opening's, until it is answered
  std::shared_ptr<ConnectionTicket> ticket_;
  ServerShared& shared_;
  const std::shared_ptr<const ClientIdentity> identity_;
  std::string account_;  // of the last report taken
  std::uint64_t agentID_ = 0;
  bool registered_ = false;
  bool closing_ = false;
};

}  // namespace

template <class Stream>
void startWebSocketSession(Stream stream, Request request, std::shared_ptr<ConnectionTicket> ticket,
                           ServerShared& shared, std::shared_ptr<const ClientIdentity> identity,
                           std::weak_ptr<TLSSetup> tls) {
  std::make_shared<WebSocketSession<Stream>>(std::move(tls), std::move(stream), std::move(ticket),
                                             shared, std::move(identity))
      ->start(std::move(request));
}

template void startWebSocketSession<PlainSocket>(PlainSocket, Request,
                                                 std::shared_ptr<ConnectionTicket>, ServerShared&,
                                                 std::shared_ptr<const ClientIdentity>,
                                                 std::weak_ptr<TLSSetup>);
template void startWebSocketSession<TLSSocketStream>(TLSSocketStream, Request,
                                                     std::shared_ptr<ConnectionTicket>,
                                                     ServerShared&,
                                                     std::shared_ptr<const ClientIdentity>,
                                                     std::weak_ptr<TLSSetup>);

bool validWebSocketKey(std::string_view key) {
  if (key.size() != 24 || !key.ends_with("==")) return false;
  const std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  return key.substr(0, 22).find_first_not_of(alphabet) == std::string_view::npos;
}

}  // namespace nimbrel::receiver
