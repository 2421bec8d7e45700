// Several receivers on one PostgreSQL database behind a real load balancer (HAProxy, in TCP mode,
// checking each receiver's /healthz), as an operator deploys them: agents report through the
// balancer, every receiver serves the whole fleet, a receiver killed moves its agents to the
// others without an instance going stale or an event recorded twice, and a database restarted
// under load loses nothing.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "base/url.h"
#include "net/websocket/websocket_client.h"
#include "report/instance_metadata.h"
#include "support/child_process.h"
#include "support/dial_options.h"
#include "support/http_get.h"
#include "support/postgres_cluster.h"
#include "support/test_environment.h"
#include "support/websocket_test_peers.h"

namespace nimbrel {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;

constexpr const char* kHAProxy = "/usr/sbin/haproxy";
constexpr int kReceivers = 3;
constexpr int kAgents = 24;

template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds timeout = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

std::string instanceID(int agent) {
  std::string id = "i-";
  id += std::to_string(agent);
  return id;
}

// An agent as the real one reports, only faster: one report a connection on connecting and then
// one every 50 ms, numbered in its report time; a connection that fails is dialled again at once
// through the balancer. Every report sent is one the agent's write took.
class Agent {
 public:
  Agent(int index, const std::string& url) : id_(instanceID(index)), url_(url) {
    thread_ = std::jthread([this](const std::stop_token& stop) { run(stop); });
  }
  void stop() {
    thread_.request_stop();
    thread_.join();
  }
  int sent() const { return sent_; }
  int redials() const { return redials_; }

 private:
  void run(const std::stop_token& stop) {
    const WebSocketDialOptions options = testing::dialOptionsWith(testing::environmentOf({}));
    std::unique_ptr<WebSocketConnection> connection;
    while (!stop.stop_requested()) {
      if (!connection) {
        auto dialed = dialWebSocket(parseURL(url_).value(), options);
        if (!dialed.ok()) {
          std::this_thread::sleep_for(20ms);
          continue;
        }
        connection = std::move(dialed).value();
      }
      const int number = sent_ + 1;
      const std::string report = encodeReportJSON(
          {id_, "t3.micro", "u1", "a1", "192.0.2.7", "eu-west-1", "l", std::to_string(number)});
      if (!connection->writeText(report).ok()) {
        connection.reset();
        ++redials_;
        continue;
      }
      sent_ = number;
      std::this_thread::sleep_for(50ms);
    }
  }

  std::string id_;
  std::string url_;
  std::atomic<int> sent_{0};
  std::atomic<int> redials_{0};
  std::jthread thread_;
};

class ReceiversBehindABalancerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(access(kHAProxy, X_OK), 0) << "haproxy is not installed";
    cluster_.createDatabase("fleet");
    std::string servers;
    for (int i = 0; i < kReceivers; ++i) {
      ports_.push_back(testing::freeLoopbackPort());
      receivers_.push_back(startReceiver(ports_.back()));
      servers += "  server r" + std::to_string(i) + " 127.0.0.1:" + std::to_string(ports_.back()) +
                 " check\n";
    }
    balancerPort_ = testing::freeLoopbackPort();
    const std::string config = directory_.path() + "/haproxy.cfg";
    std::ofstream(config) << "defaults\n"
                             "  mode tcp\n"
                             "  timeout connect 1s\n"
                             "  timeout client 60s\n"
                             "  timeout server 60s\n"
                             "  retries 3\n"
                             "  option redispatch\n"
                             "frontend agents\n"
                             "  bind 127.0.0.1:"
                          << balancerPort_
                          << "\n"
                             "  default_backend receivers\n"
                             "backend receivers\n"
                             "  balance roundrobin\n"
                             "  option httpchk\n"
                             "  http-check send meth GET uri /healthz ver HTTP/1.1 hdr Host "
                             "127.0.0.1\n"
                             "  http-check expect status 200\n"
                             "  default-server inter 100ms fall 2 rise 1\n"
                          << servers;
    balancer_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{kHAProxy, "-db", "-f", config});
    for (const auto& receiver : receivers_) {
      ASSERT_TRUE(receiver->waitForErrors("fleet page on", 30s)) << receiver->errors();
    }
  }

  std::unique_ptr<ChildProcess> startReceiver(int port) {
    return std::make_unique<ChildProcess>(
        std::vector<std::string>{NIMBREL_RECEIVER_BINARY, "-listen",
                                 "127.0.0.1:" + std::to_string(port), "-quiet", "-db",
                                 cluster_.url("fleet"), "-stale-after", "5s", "-commit-period",
                                 "100ms", "-refresh-period", "100ms"});
  }

  // The receiver's counts of its fleet, as /api/instances gives them: reporting, stale.
  std::pair<long, long> counts(int receiver) const {
    const auto [status, body] = testing::httpGet(ports_[static_cast<std::size_t>(receiver)],
                                                 "/api/instances?limit=1");
    if (status != 200) return {-1, -1};
    const auto parsed = nlohmann::json::parse(body);
    return {parsed["counts"]["reporting"].get<long>(), parsed["counts"]["stale"].get<long>()};
  }
  std::string metric(int receiver, const std::string& line) const {
    const std::string text =
        testing::httpGet(ports_[static_cast<std::size_t>(receiver)], "/metrics").second;
    const std::size_t at = text.find("\n" + line + " ");
    if (at == std::string::npos) return {};
    const std::size_t from = at + line.size() + 2;
    return text.substr(from, text.find('\n', from) - from);
  }
  bool everyAgentSentMore(const std::vector<std::unique_ptr<Agent>>& agents, int more) {
    std::vector<int> from;
    for (const auto& agent : agents) from.push_back(agent->sent());
    return eventually([&] {
      for (std::size_t i = 0; i < agents.size(); ++i) {
        if (agents[i]->sent() < from[i] + more) return false;
      }
      return true;
    });
  }
  std::string sql(const std::string& query) const { return cluster_.psql("fleet", query); }

  testing::PostgresCluster cluster_;
  testing::TemporaryDirectory directory_;
  std::vector<int> ports_;
  std::vector<std::unique_ptr<ChildProcess>> receivers_;
  int balancerPort_ = 0;
  std::unique_ptr<ChildProcess> balancer_;
};

TEST_F(ReceiversBehindABalancerTest, EveryReceiverServesTheFleetThroughAKillAndADatabaseRestart) {
  const auto began = std::chrono::steady_clock::now();
  std::vector<std::unique_ptr<Agent>> agents;
  for (int i = 0; i < kAgents; ++i) {
    agents.push_back(
        std::make_unique<Agent>(i, "ws://127.0.0.1:" + std::to_string(balancerPort_) + "/ws"));
  }
  // The whole fleet on every receiver, whichever one each agent reports through.
  for (int r = 0; r < kReceivers; ++r) {
    EXPECT_TRUE(eventually([&] { return counts(r) == std::pair<long, long>{kAgents, 0}; }))
        << "receiver " << r << ": " << counts(r).first;
  }
  std::cout << "every receiver lists the whole fleet "
            << std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - began)
                   .count()
            << " ms after the agents started\n";
  ASSERT_NE(metric(0, "nimbrel_connections_open"), "0");

  // One receiver killed while the agents report: its agents come back through the others.
  receivers_[0]->signal(SIGKILL);
  receivers_[0]->wait(10s);
  ASSERT_TRUE(everyAgentSentMore(agents, 10));
  int redialled = 0;
  for (const auto& agent : agents) redialled += agent->redials() > 0 ? 1 : 0;
  EXPECT_GT(redialled, 0);
  for (int r = 1; r < kReceivers; ++r) {
    EXPECT_EQ(counts(r), (std::pair<long, long>{kAgents, 0})) << "receiver " << r;
  }

  // The database restarted under load: the receivers go on taking reports and serving, say that
  // the store is down, and write what they hold when it is back.
  cluster_.stop();
  for (int r = 1; r < kReceivers; ++r) {
    EXPECT_TRUE(eventually([&] { return metric(r, "nimbrel_store_up") == "0"; }));
  }
  ASSERT_TRUE(everyAgentSentMore(agents, 5));
  for (int r = 1; r < kReceivers; ++r) {
    EXPECT_EQ(counts(r), (std::pair<long, long>{kAgents, 0})) << "receiver " << r;
  }
  cluster_.start();
  for (int r = 1; r < kReceivers; ++r) {
    EXPECT_TRUE(eventually([&] { return metric(r, "nimbrel_store_up") == "1"; }));
  }
  ASSERT_TRUE(everyAgentSentMore(agents, 5));
  for (auto& agent : agents) agent->stop();

  // Each instance's last report is the one stored, and each appeared once, with no other event.
  std::string expected;
  for (int i = 0; i < kAgents; ++i) {
    expected += instanceID(i) + "|" + std::to_string(agents[static_cast<std::size_t>(i)]->sent()) +
                "\n";
  }
  const std::string stored =
      "SELECT string_agg(convert_from(instance_id, 'UTF8') || '|' || convert_from(report_time,"
      " 'UTF8'), E'\\n' ORDER BY length(instance_id), instance_id) FROM instances";
  EXPECT_TRUE(eventually([&] { return sql(stored) == expected; })) << sql(stored);
  EXPECT_EQ(sql("SELECT kind, count(*), count(DISTINCT instance_id) FROM events GROUP BY kind"),
            "appeared|" + std::to_string(kAgents) + "|" + std::to_string(kAgents) + "\n");
  long sent = 0;
  for (const auto& agent : agents) sent += agent->sent();
  std::string storedReports = sql("SELECT sum(reports) FROM instances");
  storedReports.pop_back();
  std::cout << "reports sent " << sent << ", stored " << storedReports
            << "; " << redialled << " agents moved; "
            << std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - began)
                   .count()
            << " ms in all\n";
}

}  // namespace
}  // namespace nimbrel
