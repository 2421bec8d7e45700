#include "receiver.h"

#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <thread>
#include <vector>

#include "listener.h"
#include "sqlite_fleet_store.h"
#include "store_writer.h"

namespace nimbrel::receiver {

namespace asio = boost::asio;

struct Receiver::Parts {
  explicit Parts(const ReceiverOptions& given, ReceiverEnvironment given_environment)
      : options(given),
        environment(std::move(given_environment)),
        fleet(FleetSettings{options.staleAfter, options.forgetAfter, options.history, 100000,
                            environment.store != nullptr || !options.database.empty()}),
        context{options, fleet, metrics, environment.clock, nullptr, false} {}

  ReceiverOptions options;
  ReceiverEnvironment environment;
  Fleet fleet;
  Metrics metrics;
  ReceiverContext context;
  std::unique_ptr<FleetStore> store;
  std::unique_ptr<StoreWriter> writer;
  std::unique_ptr<ReportLines> lines;
  std::unique_ptr<asio::ssl::context> tls;
  std::unique_ptr<ServerShared> shared;
  // Declared last so that it goes first: the handlers it still holds refer to what is above.
  std::unique_ptr<asio::io_context> io;
  std::shared_ptr<Listener> listener;
  std::unique_ptr<asio::steady_timer> sweepTimer;
  std::vector<std::thread> threads;
  asio::ip::tcp::endpoint endpoint;
  bool stopped = false;

  void sweepEvery() {
    sweepTimer->expires_after(environment.sweepPeriod);
    sweepTimer->async_wait([this](boost::system::error_code failed) {
      if (failed) return;
      fleet.sweep(environment.clock());
      sweepEvery();
    });
  }
};

namespace {

Result<std::unique_ptr<asio::ssl::context>> loadCertificate(const ReceiverOptions& options) {
  auto tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
  tls->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                   asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                   asio::ssl::context::no_tlsv1_1 | asio::ssl::context::single_dh_use);
  boost::system::error_code failed;
  tls->use_certificate_chain_file(options.certificateFile, failed);
  if (failed) return Error{"-cert " + options.certificateFile + ": " + failed.message()};
  tls->use_private_key_file(options.keyFile, asio::ssl::context::pem, failed);
  if (failed) return Error{"-key " + options.keyFile + ": " + failed.message()};
  return tls;
}

}  // namespace

Receiver::Receiver(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}

Result<std::unique_ptr<Receiver>> Receiver::start(const ReceiverOptions& options,
                                                  ReceiverEnvironment environment) {
  auto parts = std::make_unique<Parts>(options, std::move(environment));
  Parts& p = *parts;
  p.store = std::move(p.environment.store);
  if (!p.store && !options.database.empty()) {
    Result<std::unique_ptr<FleetStore>> opened = openSQLiteFleetStore(options.database);
    if (!opened.ok()) return opened.error();
    p.store = std::move(opened).value();
  }
  if (p.store) {
    Result<FleetSnapshot> snapshot = p.store->load();
    if (!snapshot.ok()) return wrapError("store", snapshot.error());
    p.fleet.restore(std::move(snapshot).value());
    p.context.storeBacked = true;
    p.writer =
        std::make_unique<StoreWriter>(p.fleet, *p.store, p.metrics, p.environment.clock, 100000);
  }
  if (!options.certificateFile.empty()) {
    Result<std::unique_ptr<asio::ssl::context>> tls = loadCertificate(options);
    if (!tls.ok()) return tls.error();
    p.tls = std::move(tls).value();
  }
  if (!options.quiet) {
    std::shared_ptr<LineOutput> output = p.environment.output;
    if (!output) output = descriptorOutput(STDOUT_FILENO);
    p.lines = std::make_unique<ReportLines>(std::move(output), p.metrics);
    p.context.lines = p.lines.get();
  }
  p.shared = std::make_unique<ServerShared>(p.context, p.tls.get());
  p.shared->handshakeDeadline = std::min(options.idleTimeout, p.shared->handshakeDeadline);
  p.io = std::make_unique<asio::io_context>(static_cast<int>(p.environment.threads));
  p.listener = std::make_shared<Listener>(*p.io, *p.shared);
  if (const Status opened = p.listener->open(options.listen); !opened.ok()) return opened.error();
  p.endpoint = p.listener->endpoint();
  p.fleet.sweep(p.environment.clock());
  p.listener->start();
  p.sweepTimer = std::make_unique<asio::steady_timer>(asio::make_strand(*p.io));
  p.sweepEvery();
  if (p.writer) p.writer->start(p.environment.commitPeriod);
  for (unsigned i = 0; i < std::max(1U, p.environment.threads); ++i) {
    p.threads.emplace_back([io = p.io.get()] { io->run(); });
  }
  return std::unique_ptr<Receiver>(new Receiver(std::move(parts)));
}

Receiver::~Receiver() {
  stop();
}

void Receiver::stop() {
  Parts& p = *parts_;
  if (p.stopped) return;
  p.stopped = true;
  p.listener->close();
  p.shared->agents.goAwayAll();
  p.shared->agents.waitUntilNone(p.environment.stopGrace);
  // No answer is waited for: each build gives up at its next page.
  p.shared->builders.stop();
  p.io->stop();
  for (std::thread& thread : p.threads) thread.join();
  // Every connection and timer goes with the handlers that hold them.
  p.listener.reset();
  p.sweepTimer.reset();
  p.io.reset();
  if (p.lines) p.lines->stop();
  if (p.writer) {
    p.writer->stop();
    p.writer->commitNow();
  }
}

std::uint16_t Receiver::port() const {
  return parts_->endpoint.port();
}

std::string Receiver::webSocketURL() const {
  return std::string(parts_->tls ? "wss://" : "ws://") + endpointText(parts_->endpoint) +
         parts_->options.path;
}

std::string Receiver::pageURL() const {
  return std::string(parts_->tls ? "https://" : "http://") + endpointText(parts_->endpoint) + "/";
}

Fleet& Receiver::fleet() {
  return parts_->fleet;
}
Metrics& Receiver::metrics() {
  return parts_->metrics;
}

bool Receiver::commitNow() {
  return parts_->writer ? parts_->writer->commitNow() : true;
}

}  // namespace nimbrel::receiver
