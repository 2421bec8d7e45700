/*
 * Simulates many reporting agents, each a WebSocket client, through asynchronous handlers on one
 * `io_context`. A dial queue limits how many connects and handshakes run at once; a finished
 * handshake starts an endless read and, while reporting is on, an immediate report plus a timed
 * series. Failures and deliberate drops meet in `onLost`, which retires the socket and, if
 * redialing is on, queues the agent again after a delay. Handlers capture the agent's `generation`
 * and give up when it has moved on, so a late completion cannot touch a newer connection. The
 * shared counters and flags have no locks, so calls must come from the thread that runs the
 * `io_context`.
 */
#include "load_fleet.h"

#include <netinet/in.h>

#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <string_view>
#include <utility>

#include "base/timestamp.h"
#include "report/instance_metadata.h"

namespace nimbrel::bench {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Socket = websocket::stream<tcp::socket>;

namespace {

// The receiver only ever sends control frames and a close; anything bigger ends the connection.
constexpr std::size_t kReadLimit = 4096;
constexpr std::array<std::string_view, 4> kTypes = {"t3.micro", "g6-standard-2", "s-1vcpu-1gb",
                                                    "m5.large"};
constexpr std::array<std::string_view, 4> kRegions = {"us-east-1", "eu-central", "fra1",
                                                      "ap-southeast-2"};
// Spread over a few accounts, as a fleet is; the pair (account, instance) is unique per agent.
constexpr std::size_t kAccounts = 20;

}  // namespace

// Handlers hold plain references to an agent, so it lives behind a `unique_ptr` and stays at one
// address for the fleet's life. The one timer serves both the redial delay and the report
// schedule; an agent needs only one of them at a time.
struct Fleet::Agent {
  Agent(asio::io_context& io, std::size_t number) : index(number), timer(io) {}
  std::size_t index;
  std::unique_ptr<Socket> socket;
  asio::steady_timer timer;
  beast::flat_buffer buffer{kReadLimit};
  std::uint64_t generation = 0;  // a handler of an earlier connection sees a newer number
  bool connected = false;
  bool dialing = false;
  bool writing = false;
  bool pending = false;
  bool reportedSinceMark = false;
  std::string message;  // the report being written
  InstanceMetadata record;
  std::chrono::steady_clock::time_point nextReport;
};

Fleet::Fleet(asio::io_context& io, FleetSettings settings)
    : io_(io), settings_(std::move(settings)) {
  agents_.reserve(settings_.agents);
  for (std::size_t i = 0; i < settings_.agents; ++i) {
    auto agent = std::make_unique<Agent>(io_, i);
    InstanceMetadata& record = agent->record;
    record.InstanceID = "i-load-" + settings_.runTag + "-" + std::to_string(i);
    // Type and region step at different rates, so 16 successive agents cover every pair: agent 5
    // gets type 1 and region (5 / 4) % 4 = 1.
    record.InstanceType = std::string(kTypes[i % kTypes.size()]);
    record.UserID = "load-user";
    record.AccountID = "load-account-" + std::to_string(i % kAccounts);
    record.IPv4 = "198.51." + std::to_string(100 + (i / 250) % 100) + "." + std::to_string(i % 250);
    record.Region = std::string(kRegions[(i / kTypes.size()) % kRegions.size()]);
    record.LaunchTime = formatRFC3339Local(std::chrono::system_clock::now());
    agents_.push_back(std::move(agent));
  }
}

// Defined here because destroying the `unique_ptr`s needs the complete `Agent`, which the header
// only declares.
Fleet::~Fleet() = default;

void Fleet::dialAll(std::size_t concurrency) {
  redialing_ = true;
  // A limit of zero would leave `dialQueued` with a queue it never starts on.
  dialConcurrency_ = concurrency == 0 ? 1 : concurrency;
  for (auto& agent : agents_) {
    if (!agent->connected && !agent->dialing) dialQueue_.push_back(agent.get());
  }
  dialQueued();
}

void Fleet::dialQueued() {
  // A slot covers connect and handshake together. Whatever ends a dial gives its slot back before
  // calling this again, or the queue would stall.
  while (!dialQueue_.empty() && dialsInFlight_ < dialConcurrency_) {
    Agent* agent = dialQueue_.back();
    dialQueue_.pop_back();
    dial(*agent);
  }
}

void Fleet::dial(Agent& agent) {
  agent.dialing = true;
  ++dialsInFlight_;
  const std::uint64_t generation = ++agent.generation;
  agent.socket = std::make_unique<Socket>(io_);
  tcp::socket& tcpSocket = agent.socket->next_layer();
  boost::system::error_code failed;
  tcpSocket.open(tcp::v4(), failed);
  if (!failed && !settings_.sources.empty()) {
    // The port is chosen at connect time, per destination, so every source address offers the
    // whole ephemeral range to each receiver address.
    const int on = 1;
    ::setsockopt(tcpSocket.native_handle(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
    // The choice depends on the index alone, so an agent keeps its source address across redials:
    // with three sources, agent 7 uses number 1.
    const auto& source = settings_.sources[agent.index % settings_.sources.size()];
    tcpSocket.bind(tcp::endpoint(source, 0), failed);
  }
  if (failed) {
    agent.dialing = false;
    --dialsInFlight_;
    onLost(agent, Loss::dialFailed);
    return;
  }
  agent.socket->set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
  agent.socket->read_message_max(kReadLimit);
  tcpSocket.async_connect(
      settings_.server, [this, &agent, generation](boost::system::error_code error) {
        // `dropAll` has already given back the slot of a dial it abandoned, so a stale handler
        // must not decrement `dialsInFlight_` again.
        if (generation != agent.generation) return;
        if (error) {
          agent.dialing = false;
          --dialsInFlight_;
          onLost(agent, Loss::dialFailed);
          return;
        }
        agent.socket->async_handshake(
            settings_.host, settings_.path,
            [this, &agent, generation](boost::system::error_code handshakeError) {
              if (generation != agent.generation) return;
              agent.dialing = false;
              --dialsInFlight_;
              if (handshakeError) {
                onLost(agent, Loss::dialFailed);
              } else {
                onConnected(agent);
              }
              dialQueued();
            });
      });
}

void Fleet::onConnected(Agent& agent) {
  agent.connected = true;
  ++counters_.connected;
  agent.socket->text(true);
  // Beast handles pings and close frames only while a read is in progress, so one is kept
  // outstanding even though no data is expected.
  readNext(agent);
  // An agent reports on connecting, then on its timer.
  if (reporting_) {
    send(agent);
    scheduleReport(agent);
  }
}

void Fleet::onLost(Agent& agent, Loss loss) {
  if (loss == Loss::dropped) ++counters_.drops;
  if (loss == Loss::dialFailed) ++counters_.dialFailures;
  if (agent.connected) {
    agent.connected = false;
    --counters_.connected;
  }
  // From here on, the handlers still outstanding for this connection are stale. When a read and a
  // write both fail, only the first to arrive counts a drop.
  ++agent.generation;
  agent.writing = false;
  agent.pending = false;
  // Cancelling does not recall a wait whose handler is already queued with success; the generation
  // check catches that one.
  agent.timer.cancel();
  if (agent.socket) {
    boost::system::error_code ignored;
    agent.socket->next_layer().close(ignored);
    // Closing makes pending operations complete with an error later, through the `io_context`, and
    // they still refer to the stream, so it must not be destroyed here.
    retired_.push_back(std::move(agent.socket));
  }
  if (!redialing_) return;
  const std::uint64_t generation = agent.generation;
  agent.timer.expires_after(settings_.redialDelay);
  agent.timer.async_wait([this, &agent, generation](boost::system::error_code error) {
    if (error || generation != agent.generation || !redialing_) return;
    dialQueue_.push_back(&agent);
    dialQueued();
  });
  // The failed dial's slot can go to another queued agent at once, while this one waits out its
  // delay.
  dialQueued();
}

void Fleet::readNext(Agent& agent) {
  const std::uint64_t generation = agent.generation;
  agent.socket->async_read(
      agent.buffer, [this, &agent, generation](boost::system::error_code error, std::size_t) {
        if (generation != agent.generation) return;
        if (error) {
          onLost(agent, Loss::dropped);
          return;
        }
        agent.buffer.clear();
        readNext(agent);
      });
}

void Fleet::send(Agent& agent) {
  // Beast allows one write at a time on a stream, and `message` must stay unchanged until it
  // completes. Several reports falling due meanwhile merge into one pending report, though each
  // counts as late.
  if (agent.writing) {
    agent.pending = true;
    ++counters_.late;
    return;
  }
  agent.writing = true;
  ++counters_.writesInFlight;
  agent.record.ReportTime = formatRFC3339Local(std::chrono::system_clock::now());
  agent.message = encodeReportJSON(agent.record);
  const std::uint64_t generation = agent.generation;
  agent.socket->async_write(
      asio::buffer(agent.message),
      [this, &agent, generation](boost::system::error_code error, std::size_t) {
        // Decremented before the generation check, because writes on retired sockets complete too
        // and must balance the increment.
        --counters_.writesInFlight;
        if (generation != agent.generation) {
          ++counters_.writeErrors;
          return;
        }
        agent.writing = false;
        if (error) {
          ++counters_.writeErrors;
          onLost(agent, Loss::dropped);
          return;
        }
        ++counters_.sent;
        if (!agent.reportedSinceMark) {
          agent.reportedSinceMark = true;
          ++counters_.reportedSinceMark;
        }
        if (agent.pending && reporting_) {
          agent.pending = false;
          send(agent);
        }
      });
}

// Agent i reports at epoch + (i / N) * interval + k * interval: the fleet's reports come at an even
// rate, N per interval, whenever each agent connected.
void Fleet::scheduleReport(Agent& agent) {
  const auto interval = settings_.interval;
  const auto now = std::chrono::steady_clock::now();
  const auto offset = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      interval * static_cast<double>(agent.index) / static_cast<double>(settings_.agents));
  auto next = epoch_ + offset;
  // With a 30 s interval, agent 500 of 1000 has an offset of 15 s. At epoch + 50 s, (50 - 15) / 30
  // gives 1 whole period, plus 1 makes 2, so the next report is due at epoch + 75 s. Working from
  // the epoch each time keeps handler delays from adding up; missed slots are skipped.
  if (next <= now) {
    const auto periods = (now - next) / interval + 1;
    next += periods * std::chrono::duration_cast<std::chrono::steady_clock::duration>(interval);
  }
  agent.nextReport = next;
  const std::uint64_t generation = agent.generation;
  agent.timer.expires_at(next);
  agent.timer.async_wait([this, &agent, generation](boost::system::error_code error) {
    if (error || generation != agent.generation || !reporting_ || !agent.connected) return;
    send(agent);
    scheduleReport(agent);
  });
}

void Fleet::startReporting(std::chrono::steady_clock::time_point epoch) {
  reporting_ = true;
  epoch_ = epoch;
  for (auto& agent : agents_) {
    if (!agent->connected) continue;
    send(*agent);
    scheduleReport(*agent);
  }
}

void Fleet::stopReporting() {
  reporting_ = false;
  for (auto& agent : agents_) {
    // Only connected agents have a report timer; for the others the timer may be holding a redial
    // delay, which must survive.
    if (agent->connected) agent->timer.cancel();
  }
}

void Fleet::dropAll() {
  // Cleared before the loop, so that `onLost` neither arms a redial timer nor starts queued dials.
  redialing_ = false;
  dialQueue_.clear();
  for (auto& agent : agents_) {
    if (agent->connected || agent->dialing) {
      if (agent->dialing) --dialsInFlight_;
      agent->dialing = false;
      onLost(*agent, Loss::deliberate);
    }
  }
}

void Fleet::redirect(tcp::endpoint server, std::string host) {
  // Connections already established stay where they are; only later dials read the new values.
  settings_.server = server;
  settings_.host = std::move(host);
}

void Fleet::mark() {
  counters_.reportedSinceMark = 0;
  for (auto& agent : agents_) agent->reportedSinceMark = false;
}

void Fleet::shutdown() {
  stopReporting();
  dropAll();
  // `dropAll` passes over agents that are merely waiting to redial, and their timers would keep
  // the `io_context` running.
  for (auto& agent : agents_) agent->timer.cancel();
}

}  // namespace nimbrel::bench
