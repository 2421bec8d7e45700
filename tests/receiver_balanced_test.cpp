// Several receivers on one PostgreSQL database behind a real load balancer (HAProxy, in TCP mode,
// checking each receiver's /healthz), as an operator deploys them: agents report through the
// balancer, every receiver serves the whole fleet, a receiver killed moves its agents to the
// others without an instance going stale or an event recorded twice, and a database restarted
// under load loses nothing. And a database that outlives its server: receivers given both servers
// of a primary with a synchronous standby (a libpq multi-host URL, target_session_attrs=read-write)
// write to the standby once it is promoted after the primary was killed under load.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>
#include <vector>

#include "base/url.h"
#include "net/websocket/websocket_client.h"
#include "report/instance_metadata.h"
#include "support/child_process.h"
#include "support/http_get.h"
#include "support/loopback_listener.h"
#include "support/outside_world.h"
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
    const OutsideWorld world = testing::outsideWorldWith(testing::environmentOf({}));
    std::unique_ptr<WebSocketConnection> connection;
    while (!stop.stop_requested()) {
      if (!connection) {
        auto dialed = dialWebSocket(parseURL(url_).value(), WebSocketDialLimits{}, world);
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

// The receiver's counts of its fleet, as /api/instances gives them: reporting, stale.
std::pair<long, long> fleetCounts(int port) {
  const auto [status, body] = testing::httpGet(port, "/api/instances?limit=1");
  if (status != 200) return {-1, -1};
  const auto parsed = nlohmann::json::parse(body);
  return {parsed["counts"]["reporting"].get<long>(), parsed["counts"]["stale"].get<long>()};
}

// One value of the receiver's /metrics, empty when it has none.
std::string metricOf(int port, const std::string& line) {
  const std::string text = testing::httpGet(port, "/metrics").second;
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

// Each instance's stored report time (its number) as "ID|NUMBER" lines, and what the agents sent.
const std::string kStoredReports =
    "SELECT string_agg(convert_from(instance_id, 'UTF8') || '|' || convert_from(report_time,"
    " 'UTF8'), E'\\n' ORDER BY length(instance_id), instance_id) FROM instances";
std::string lastReportsSent(const std::vector<std::unique_ptr<Agent>>& agents) {
  std::string expected;
  for (std::size_t i = 0; i < agents.size(); ++i) {
    expected += instanceID(static_cast<int>(i)) + "|" + std::to_string(agents[i]->sent()) + "\n";
  }
  return expected;
}

long millisecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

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
    for (const auto& receiver : receivers_) {
      ASSERT_TRUE(receiver->waitForErrors("fleet page on", 30s)) << receiver->errors();
    }
    balancerPort_ = testing::freeLoopbackPort();
    statsPort_ = testing::freeLoopbackPort();
    const std::string config = directory_.path() + "/haproxy.cfg";
    std::ofstream(config) << "defaults\n"
                             "  timeout connect 1s\n"
                             "  timeout client 60s\n"
                             "  timeout server 60s\n"
                             "  timeout check 5s\n"
                             "frontend stats\n"
                             "  mode http\n"
                             "  bind 127.0.0.1:"
                          << statsPort_
                          << "\n"
                             "  stats enable\n"
                             "  stats uri /stats\n"
                             "frontend agents\n"
                             "  mode tcp\n"
                             "  bind 127.0.0.1:"
                          << balancerPort_
                          << "\n"
                             "  default_backend receivers\n"
                             "backend receivers\n"
                             "  mode tcp\n"
                             "  balance roundrobin\n"
                             "  retries 3\n"
                             "  option redispatch\n"
                             "  option httpchk\n"
                             "  http-check send meth GET uri /healthz ver HTTP/1.1 hdr Host "
                             "127.0.0.1\n"
                             "  http-check expect status 200\n"
                             "  default-server inter 100ms fall 2 rise 1\n"
                          << servers;
    balancer_ =
        std::make_unique<ChildProcess>(std::vector<std::string>{kHAProxy, "-db", "-f", config});
    // Every receiver in service, as the balancer's statistics (CSV) say, before an agent dials.
    ASSERT_TRUE(eventually([this] {
      const std::string csv = testing::httpGet(statsPort_, "/stats;csv").second;
      for (int i = 0; i < kReceivers; ++i) {
        const std::size_t row = csv.find("\nreceivers,r" + std::to_string(i) + ",");
        if (row == std::string::npos ||
            csv.substr(row, csv.find('\n', row + 1) - row).find(",UP,") == std::string::npos) {
          return false;
        }
      }
      return true;
    })) << balancer_->errors();
  }

  std::unique_ptr<ChildProcess> startReceiver(int port) {
    return std::make_unique<ChildProcess>(std::vector<std::string>{
        NIMBREL_RECEIVER_BINARY, "-listen", "127.0.0.1:" + std::to_string(port), "-quiet", "-db",
        cluster_.url("fleet"), "-stale-after", "5s", "-commit-period", "100ms", "-refresh-period",
        "100ms"});
  }

  std::pair<long, long> counts(int receiver) const {
    return fleetCounts(ports_[static_cast<std::size_t>(receiver)]);
  }
  std::string metric(int receiver, const std::string& line) const {
    return metricOf(ports_[static_cast<std::size_t>(receiver)], line);
  }
  std::string sql(const std::string& query) const { return cluster_.psql("fleet", query); }

  testing::PostgresCluster cluster_;
  testing::TemporaryDirectory directory_;
  std::vector<int> ports_;
  std::vector<std::unique_ptr<ChildProcess>> receivers_;
  int balancerPort_ = 0;
  int statsPort_ = 0;
  std::unique_ptr<ChildProcess> balancer_;
};

TEST_F(ReceiversBehindABalancerTest, EveryReceiverServesTheFleetThroughAKillAndADatabaseRestart) {
  const auto began = std::chrono::steady_clock::now();
  std::vector<std::unique_ptr<Agent>> agents;
  for (int i = 0; i < kAgents; ++i) {
    agents.push_back(
        std::make_unique<Agent>(i, "ws://127.0.0.1:" + std::to_string(balancerPort_) + "/ws"));
  }
  // The whole fleet on every receiver, whichever one each agent reports through: in its API and
  // its metrics.
  for (int r = 0; r < kReceivers; ++r) {
    EXPECT_TRUE(eventually([&] {
      return counts(r) == std::pair<long, long>{kAgents, 0};
    })) << "receiver "
        << r << ": " << counts(r).first;
  }
  for (int r = 0; r < kReceivers; ++r) {
    EXPECT_EQ(metric(r, "nimbrel_instances{state=\"reporting\"}"), std::to_string(kAgents));
  }
  std::cout << "every receiver lists the whole fleet "
            << std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - began)
                   .count()
            << " ms after the agents started\n";
  ASSERT_NE(metric(0, "nimbrel_reports_received_total"), "0");  // it has agents to lose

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
    EXPECT_EQ(testing::httpGet(ports_[static_cast<std::size_t>(r)], "/healthz"),
              std::make_pair(200, std::string("ok; store down: changes held in memory until it"
                                              " can be written\n")));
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
  const std::string expected = lastReportsSent(agents);
  const std::string& stored = kStoredReports;
  EXPECT_TRUE(eventually([&] { return sql(stored) == expected; })) << sql(stored);
  EXPECT_EQ(sql("SELECT kind, count(*), count(DISTINCT instance_id) FROM events GROUP BY kind"),
            "appeared|" + std::to_string(kAgents) + "|" + std::to_string(kAgents) + "\n");
  long sent = 0;
  for (const auto& agent : agents) sent += agent->sent();
  std::string storedReports = sql("SELECT sum(reports) FROM instances");
  storedReports.pop_back();
  std::cout << "reports sent " << sent << ", stored " << storedReports << "; " << redialled
            << " agents moved; "
            << std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - began)
                   .count()
            << " ms in all\n";
}

// How the primary is lost: its server killed (no shutdown; its address then refuses), or its
// address left silent as well, as when its machine vanishes without a word (a listener there
// takes connections and never answers, so each connection spends its whole deadline on it).
struct PrimaryLoss {
  const char* name;
  bool silentAddress;
};
void PrintTo(const PrimaryLoss& loss, std::ostream* out) {
  *out << loss.name;
}

class ReceiversOnAReplicatedDatabase : public ::testing::TestWithParam<PrimaryLoss> {};

// A primary with a synchronous standby, and receivers that name both servers, the primary first:
// the primary lost under load, the standby promoted, every receiver writes to it again by itself,
// no report is lost and no event recorded twice.
TEST_P(ReceiversOnAReplicatedDatabase, FollowAFailoverToThePromotedStandby) {
  constexpr int kFailoverReceivers = 2;
  constexpr int kFailoverAgents = 16;
  testing::PostgresCluster primary;
  primary.createDatabase("fleet");
  const std::unique_ptr<testing::PostgresCluster> standby =
      testing::PostgresCluster::standbyOf(primary);
  // Synchronous once the standby streams: a commit returns when the standby holds it too.
  primary.psql("postgres", "ALTER SYSTEM SET synchronous_standby_names = '*'");
  primary.psql("postgres", "SELECT pg_reload_conf()");
  ASSERT_TRUE(eventually([&] {
    return primary.psql("postgres", "SELECT sync_state FROM pg_stat_replication") == "sync\n";
  }));
  const std::string database =
      std::string("postgresql://") + testing::PostgresCluster::kUser + ":" +
      testing::PostgresCluster::kPassword + "@127.0.0.1:" + std::to_string(primary.port()) +
      ",127.0.0.1:" + std::to_string(standby->port()) + "/fleet?target_session_attrs=read-write";
  std::vector<int> ports;
  std::vector<std::unique_ptr<ChildProcess>> receivers;
  for (int r = 0; r < kFailoverReceivers; ++r) {
    ports.push_back(testing::freeLoopbackPort());
    receivers.push_back(std::make_unique<ChildProcess>(std::vector<std::string>{
        NIMBREL_RECEIVER_BINARY, "-listen", "127.0.0.1:" + std::to_string(ports.back()), "-quiet",
        "-db", database, "-stale-after", "5s", "-commit-period", "100ms", "-refresh-period",
        "100ms"}));
  }
  for (const auto& receiver : receivers) {
    ASSERT_TRUE(receiver->waitForErrors("fleet page on", 30s)) << receiver->errors();
  }
  std::vector<std::unique_ptr<Agent>> agents;
  for (int i = 0; i < kFailoverAgents; ++i) {
    agents.push_back(std::make_unique<Agent>(
        i, "ws://127.0.0.1:" + std::to_string(ports[static_cast<std::size_t>(i % 2)]) + "/ws"));
  }
  for (int r = 0; r < kFailoverReceivers; ++r) {
    EXPECT_TRUE(eventually([&] {
      return fleetCounts(ports[static_cast<std::size_t>(r)]) ==
             std::pair<long, long>{kFailoverAgents, 0};
    })) << receivers[static_cast<std::size_t>(r)]->errors();
  }
  ASSERT_TRUE(everyAgentSentMore(agents, 5));

  const auto killed = std::chrono::steady_clock::now();
  primary.kill();
  std::optional<testing::LoopbackListener> silent;
  if (GetParam().silentAddress) silent.emplace(64, primary.port());
  // The receivers notice at their next write; the agents go on reporting to them meanwhile.
  for (const int port : ports) {
    EXPECT_TRUE(eventually([&] { return metricOf(port, "nimbrel_store_up") == "0"; }));
  }
  const long noticed = millisecondsSince(killed);
  const auto promoting = std::chrono::steady_clock::now();
  standby->promote();
  const long promoted = millisecondsSince(promoting);
  for (const int port : ports) {
    EXPECT_TRUE(eventually([&] { return metricOf(port, "nimbrel_store_up") == "1"; }));
  }
  const long writing = millisecondsSince(promoting);
  ASSERT_TRUE(everyAgentSentMore(agents, 5));
  for (const int port : ports) {
    EXPECT_EQ(fleetCounts(port), (std::pair<long, long>{kFailoverAgents, 0}));
  }
  for (auto& agent : agents) agent->stop();

  // The new primary holds every instance's last report and each instance's one appearance.
  const std::string expected = lastReportsSent(agents);
  EXPECT_TRUE(eventually([&] { return standby->psql("fleet", kStoredReports) == expected; }))
      << standby->psql("fleet", kStoredReports);
  EXPECT_EQ(
      standby->psql("fleet",
                    "SELECT kind, count(*), count(DISTINCT instance_id) FROM events "
                    "GROUP BY kind"),
      "appeared|" + std::to_string(kFailoverAgents) + "|" + std::to_string(kFailoverAgents) + "\n");
  long sent = 0;
  for (const auto& agent : agents) sent += agent->sent();
  std::string stored = standby->psql("fleet", "SELECT sum(reports) FROM instances");
  stored.pop_back();
  // Every report counted: what was committed before the kill is on the standby, what came while
  // no server took writes was held and written after. A commit under way at the kill may have
  // committed without the receiver hearing so: written again, its reports count twice.
  EXPECT_GE(std::stol(stored), sent);
  std::cout << GetParam().name << " failover: the receivers saw the store down " << noticed
            << " ms after the kill; pg_promote took " << promoted
            << " ms; every receiver wrote again " << writing
            << " ms after the promotion began; reports sent " << sent << ", counted " << stored
            << "\n";
}

INSTANTIATE_TEST_SUITE_P(PrimaryLosses, ReceiversOnAReplicatedDatabase,
                         ::testing::Values(PrimaryLoss{"Killed", false},
                                           PrimaryLoss{"AddressGoneSilent", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace nimbrel
