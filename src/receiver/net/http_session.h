#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <string>

#include "receiver/net/server_shared.h"

namespace nimbrel::receiver {

// Serves one accepted connection: the TLS handshake when the server has a certificate, then HTTP
// requests (kept alive as the client asks) until one asks for the WebSocket path's upgrade, which
// hands the connection to the WebSocket session. Each request head must arrive within the
// handshake deadline and each answer go out within kWriteDeadline. `serves` says which requests
// the address the connection came to answers.
void startSession(boost::asio::ip::tcp::socket socket, std::string peer, ServerShared& shared,
                  Serves serves);

// A connection beyond -max-connections: a 503 if it fits without waiting (plain HTTP only), then
// closed.
void refuseSession(boost::asio::ip::tcp::socket socket, bool tls);

}  // namespace nimbrel::receiver
