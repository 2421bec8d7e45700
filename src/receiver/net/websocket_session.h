#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <memory>

#include "receiver/net/connection_ticket.h"
#include "receiver/net/server_shared.h"
#include "receiver/net/streams.h"

namespace nimbrel::receiver {

using Request = boost::beast::http::request<boost::beast::http::string_body>;

// Completes the WebSocket opening that `request` asked for on `stream`, then reads reports until
// the peer closes, goes quiet for the idle time-out, breaks the protocol or sends something that
// is not a report (logged, counted and answered with a close code). Beast answers pings and the
// closing handshake; a text message must be UTF-8 and at most kMaxReportSize bytes. With an
// `identity` (its certificate's), the peer may report for its account only. `tls` is what the
// stream was made with, to tell whether a reload came since the handshake.
template <class Stream>
void startWebSocketSession(Stream stream, Request request, std::shared_ptr<ConnectionTicket> ticket,
                           ServerShared& shared, std::shared_ptr<const ClientIdentity> identity,
                           std::weak_ptr<TLSSetup> tls);

// Whether a Sec-WebSocket-Key is the base64 form of 16 bytes, as RFC 6455 asks of a client.
bool validWebSocketKey(std::string_view key);

}  // namespace nimbrel::receiver
