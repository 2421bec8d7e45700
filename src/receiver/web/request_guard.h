#pragma once

#include <boost/beast/http/message.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "receiver/config/host_name.h"
#include "receiver/web/http_routes.h"

namespace nimbrel::receiver {

// Keeps web pages from other sites out of the receiver.
//
// A page on another site can make the browser open a WebSocket to the receiver and write reports:
// an upgrade that carries an Origin (browsers always send one on a WebSocket opening, agents
// never do) is refused with 403 unless that origin is allowed (-allowed-origins; none by default,
// the fleet page itself opens no WebSocket).
//
// A page whose name was re-pointed to the receiver's address (DNS rebinding) can read the fleet
// as if it were its own site: the browser then sends the page's own name as Host. So the HTTP side
// answers only the names it is known by, and a request for another name gets 421 Misdirected
// Request (the receiver is not the server for that name; 403 would say the client lacks a right).
// Known are: every IP address (a name that is an address cannot be re-pointed), localhost, the
// machine's host name, the name in -listen, the certificate's DNS names (a *.example.com matches
// one label), and -allowed-hosts. The port is not compared: a proxy in front may use its own.
//
// An upgrade without Origin comes from no browser, and such a client may send any Host it likes:
// its Host is not checked, so that agents that reach the receiver by a name it does not know (a
// DNS alias, a load balancer) keep reporting.
//
// An HTTP/1.1 request without exactly one Host, or with one that is not a name, an address or a
// bracketed IPv6 address with an optional port, gets 400 (RFC 9112, section 3.2); an HTTP/1.0
// request may omit it (a load balancer's health check may).
class RequestGuard {
 public:
  RequestGuard() = default;
  // `names` and `origins` as hostName() and originName() give them back.
  RequestGuard(std::vector<std::string> names, std::vector<std::string> origins);

  // The names and origins a receiver with these options and this certificate (none without TLS)
  // answers to, with the machine's host name `machineName`.
  static RequestGuard forReceiver(const std::vector<std::string>& allowedHosts,
                                  const std::vector<std::string>& allowedOrigins,
                                  std::string_view listenAddress, std::string_view machineName,
                                  const std::vector<std::string>& certificateNames);

  // Nothing when the request may be served; the answer that refuses it otherwise.
  std::optional<HTTPAnswer> refusal(const boost::beast::http::request_header<>& request) const;

  // "IP addresses, localhost, receiver-1, fleet.example.com": for the warning given when the
  // receiver listens on every address and no -allowed-hosts was given.
  std::string describe() const;

 private:
  bool knows(std::string_view name) const;

  std::vector<std::string> names_;
  std::vector<std::string> origins_;
};

}  // namespace nimbrel::receiver
