#include "receiver/net/listener.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/strand.hpp>

#include "base/text.h"
#include "receiver/fleet/log_line.h"
#include "receiver/net/http_session.h"
#include "receiver/net/streams.h"

namespace nimbrel::receiver {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// The length of the queue of connections the kernel completes before they are accepted: a
// reconnect storm of a whole fleet arrives at once.
constexpr int kBacklog = 4096;
// After running out of descriptors, accepting waits this long rather than spin.
constexpr std::chrono::milliseconds kAcceptPause{100};
// An accept error is logged at most this often, with the count of those left out.
constexpr std::chrono::seconds kAcceptErrorLogPeriod{60};
// The descriptors the receiver holds besides its connections: standard streams, the listening
// socket, the event loop's, the reserve, the report lines' output and wake-up, the store's files.
constexpr std::size_t kOwnDescriptors = 32;

int openReserve() {
  return ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

}  // namespace

Result<tcp::endpoint> listenEndpoint(const std::string& address) {
  const std::size_t colon = address.rfind(':');
  if (colon == std::string::npos)
    return Error{"listen " + address + ": missing port in address", ErrorKind::kMalformed};
  std::string host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  asio::io_context io;
  tcp::resolver resolver(io);
  boost::system::error_code failed;
  const auto found =
      resolver.resolve(host.empty() ? std::string("0.0.0.0") : host, address.substr(colon + 1),
                       tcp::resolver::passive | tcp::resolver::numeric_service, failed);
  if (failed || found.empty()) {
    return Error{"listen " + address + ": " + lowerFirstLetter(failed.message()),
                 ErrorKind::kOther};
  }
  return found.begin()->endpoint();
}

std::string endpointText(const tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  if (address.is_v6() && !address.to_v6().is_v4_mapped()) {
    return "[" + address.to_string() + "]:" + std::to_string(endpoint.port());
  }
  const std::string text =
      address.is_v6() ? asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string()
                      : address.to_string();
  return text + ":" + std::to_string(endpoint.port());
}

void warnOfDescriptorLimit(std::size_t maxConnections) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return;
  if (limit.rlim_cur >= maxConnections + kOwnDescriptors) return;
  logLine(
      "warning: the descriptor limit ({}) is under -max-connections ({}) and the {} the receiver "
      "needs itself: connections beyond it are refused",
      limit.rlim_cur, maxConnections, kOwnDescriptors);
}

Listener::Listener(asio::io_context& io, ServerShared& shared, Serves serves)
    : io_(io),
      shared_(shared),
      serves_(serves),
      acceptor_(asio::make_strand(io)),
      pause_(acceptor_.get_executor()),
      reserve_(openReserve()) {}

Listener::~Listener() {
  if (reserve_ >= 0) ::close(reserve_);
}

Status Listener::open(const std::string& address) {
  const Result<tcp::endpoint> endpoint = listenEndpoint(address);
  if (!endpoint.ok()) return endpoint.error();
  boost::system::error_code failed;
  acceptor_.open(endpoint.value().protocol(), failed);
  if (!failed) acceptor_.set_option(asio::socket_base::reuse_address(true), failed);
  if (!failed) acceptor_.bind(endpoint.value(), failed);
  if (!failed) acceptor_.listen(kBacklog, failed);
  if (failed)
    return Error{"listen " + address + ": " + lowerFirstLetter(failed.message()),
                 ErrorKind::kOther};
  return {};
}

tcp::endpoint Listener::endpoint() const {
  boost::system::error_code ignored;
  return acceptor_.local_endpoint(ignored);
}

void Listener::start() {
  asio::post(acceptor_.get_executor(), [self = shared_from_this()] { self->accept(); });
}

void Listener::close() {
  asio::post(acceptor_.get_executor(), [self = shared_from_this()] {
    boost::system::error_code ignored;
    self->acceptor_.close(ignored);
    self->pause_.cancel();
  });
}

// Every connection on a strand of its own, of type Strand: a plain WebSocket session takes its
// socket over with that strand.
void Listener::accept() {
  acceptor_.async_accept(
      asio::make_strand(io_),
      [self = shared_from_this()](boost::system::error_code failed, tcp::socket socket) {
        self->onAccept(failed, std::move(socket));
      });
}

void Listener::onAccept(boost::system::error_code failed, tcp::socket socket) {
  if (failed == asio::error::operation_aborted || !acceptor_.is_open()) return;
  if (failed) return refuseWithReserve(failed);
  boost::system::error_code ignored;
  const std::string peer = endpointText(socket.remote_endpoint(ignored));
  const std::int64_t open = shared_.receiver.metrics.connectionsOpen();
  if (open >= static_cast<std::int64_t>(shared_.receiver.options.maxConnections)) {
    refuseSession(std::move(socket), shared_.servesTLS);
    logRefusal(peer, open);
  } else {
    startSession(std::move(socket), peer, shared_, serves_);
  }
  accept();
}

// Out of descriptors, most likely: the connections open must end before more are served. Each
// waiting connection is taken with the reserve descriptor and refused; with no reserve to give
// (or another error), accepting pauses rather than spin.
void Listener::refuseWithReserve(boost::system::error_code failed) {
  const SteadyTime now = shared_.receiver.steadyClock();
  if (now - lastAcceptErrorLog_ >= kAcceptErrorLogPeriod) {
    if (acceptErrorsUnlogged_ == 0) {
      logLine("accept: {}", lowerFirstLetter(failed.message()));
    } else {
      logLine("accept: {} ({} more since the last line)", lowerFirstLetter(failed.message()),
              acceptErrorsUnlogged_);
    }
    lastAcceptErrorLog_ = now;
    acceptErrorsUnlogged_ = 0;
  } else {
    ++acceptErrorsUnlogged_;
  }
  const bool outOfDescriptors = failed == asio::error::no_descriptors || failed.value() == ENFILE;
  if (outOfDescriptors && reserve_ >= 0) {
    ::close(reserve_);
    reserve_ = -1;
    tcp::socket socket(io_);
    boost::system::error_code refused;
    acceptor_.non_blocking(true, refused);
    if (!refused) acceptor_.accept(socket, refused);
    if (!refused) {
      boost::system::error_code ignored;
      const std::string peer = endpointText(socket.remote_endpoint(ignored));
      refuseSession(std::move(socket), shared_.servesTLS);
      logRefusal(peer, shared_.receiver.metrics.connectionsOpen());
    }
    reserve_ = openReserve();
    if (reserve_ >= 0) return accept();
  }
  pause_.expires_after(kAcceptPause);
  pause_.async_wait([self = shared_from_this()](boost::system::error_code waited) {
    if (waited) return;
    if (self->reserve_ < 0) self->reserve_ = openReserve();
    self->accept();
  });
}

// A crowd beyond the limit would fill the log: one line a second at most, with the count of the
// ones left out.
void Listener::logRefusal(const std::string& peer, std::int64_t open) {
  const SteadyTime now = shared_.receiver.steadyClock();
  if (now - lastRefusalLog_ < std::chrono::seconds(1)) {
    ++refusalsUnlogged_;
    return;
  }
  lastRefusalLog_ = now;
  if (refusalsUnlogged_ == 0) {
    logLine("{}: refused: {} connections open", peer, open);
  } else {
    logLine("{}: refused: {} connections open ({} more refused before)", peer, open,
            refusalsUnlogged_);
  }
  refusalsUnlogged_ = 0;
}

}  // namespace nimbrel::receiver
