#pragma once

// The simulated agents of the load generator: every agent is one WebSocket client on one
// io_context (one thread), holding its connection, a timer and a small read buffer.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace nimbrel::bench {

struct FleetSettings {
  boost::asio::ip::tcp::endpoint server;
  std::string host;  // the Host header: ADDRESS:PORT
  std::string path;
  std::size_t agents = 0;
  std::chrono::milliseconds interval{30000};
  // Local addresses the connections come from, taken in turn (each has its own ports).
  std::vector<boost::asio::ip::address_v4> sources;
  // A dropped or refused agent dials again after this long.
  std::chrono::milliseconds redialDelay{1000};
  std::string runTag;  // part of every instance ID
};

struct FleetCounters {
  std::uint64_t sent = 0;             // reports whose write completed
  std::uint64_t writeErrors = 0;      // writes that failed: the receiver may or may not have them
  std::uint64_t dialFailures = 0;     // connects and handshakes that failed (then dialled again)
  std::uint64_t drops = 0;            // established connections that ended under the agent
  std::uint64_t late = 0;             // reports due while the previous one was still being written
  std::size_t connected = 0;          // connections established now
  std::size_t reportedSinceMark = 0;  // agents whose first report after the mark was written
  std::size_t writesInFlight = 0;
};

class Fleet {
 public:
  Fleet(boost::asio::io_context& io, FleetSettings settings);
  ~Fleet();
  Fleet(const Fleet&) = delete;
  Fleet& operator=(const Fleet&) = delete;

  // Starts dialling every agent that is not connected, at most `concurrency` handshakes at once.
  void dialAll(std::size_t concurrency);
  // Agents report on connecting and then on their timer; stopReporting cancels the timers.
  void startReporting(std::chrono::steady_clock::time_point epoch);
  void stopReporting();
  // Every agent drops its connection at once (no close handshake) and nobody dials again.
  void dropAll();
  // Agents dial this receiver from here on (as a balancer may send them elsewhere).
  void redirect(boost::asio::ip::tcp::endpoint server, std::string host);
  // Agents reporting from here on count in reportedSinceMark.
  void mark();
  // Ends every connection and timer; the io_context then runs dry.
  void shutdown();

  const FleetCounters& counters() const { return counters_; }
  const FleetSettings& settings() const { return settings_; }

 private:
  struct Agent;
  void dial(Agent& agent);
  void onConnected(Agent& agent);
  enum class Loss { dialFailed, dropped, deliberate };
  void onLost(Agent& agent, Loss loss);
  void readNext(Agent& agent);
  void send(Agent& agent);
  void scheduleReport(Agent& agent);
  void dialQueued();

  boost::asio::io_context& io_;
  FleetSettings settings_;
  FleetCounters counters_;
  std::vector<std::unique_ptr<Agent>> agents_;
  std::vector<Agent*> dialQueue_;
  // Connections closed under a pending operation: kept until the io_context has run dry.
  std::vector<std::unique_ptr<boost::beast::websocket::stream<boost::asio::ip::tcp::socket>>>
      retired_;
  std::size_t dialsInFlight_ = 0;
  std::size_t dialConcurrency_ = 1;
  bool reporting_ = false;
  bool redialing_ = true;
  std::chrono::steady_clock::time_point epoch_;
};

}  // namespace nimbrel::bench
