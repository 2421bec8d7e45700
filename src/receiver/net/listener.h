#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>
#include <string>

#include "base/result.h"
#include "receiver/net/server_shared.h"

namespace nimbrel::receiver {

// "ADDRESS:PORT" ("[::1]:8080", ":8080" for every address) as an endpoint to listen on.
Result<boost::asio::ip::tcp::endpoint> listenEndpoint(const std::string& address);

// Logs a warning when the descriptor limit leaves no room for -max-connections besides what the
// receiver holds itself: connections beyond the limit are then refused early.
void warnOfDescriptorLimit(std::size_t maxConnections);

// Accepts connections on one socket and starts a session for each, each on a strand of its own;
// beyond -max-connections open, a connection is refused. Out of descriptors, one kept in reserve
// is given up to accept and refuse each waiting connection, so that none hangs. `serves` says
// what the address answers.
class Listener : public std::enable_shared_from_this<Listener> {
 public:
  Listener(boost::asio::io_context& io, ServerShared& shared, Serves serves);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Binds and listens; the error names the address as "listen ADDRESS: reason".
  Status open(const std::string& address);
  boost::asio::ip::tcp::endpoint endpoint() const;
  void start();
  void close();

 private:
  void accept();
  void onAccept(boost::system::error_code failed, boost::asio::ip::tcp::socket socket);
  void logRefusal(const std::string& peer, std::int64_t open);
  void refuseWithReserve(boost::system::error_code failed);

  boost::asio::io_context& io_;
  ServerShared& shared_;
  const Serves serves_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::steady_timer pause_;
  SteadyTime lastRefusalLog_{};
  std::size_t refusalsUnlogged_ = 0;
  int reserve_ = -1;  // a descriptor held for a refusal when none is left
  SteadyTime lastAcceptErrorLog_{};
  std::size_t acceptErrorsUnlogged_ = 0;
};

// "127.0.0.1:8080", "[::1]:8080".
std::string endpointText(const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace nimbrel::receiver
