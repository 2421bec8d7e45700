// The receiver's HTTP answers without a socket: pages of the fleet and of its events followed to
// the end, the metrics of a fleet larger than the page they are read by.

#include "receiver/web/http_routes.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>

#include "receiver/web/metrics_text.h"

namespace nimbrel::receiver {
namespace {

using namespace std::chrono_literals;

const SystemTime kStart = SystemTime(std::chrono::seconds(1'800'000'000));

// A moment at which the two clocks agree.
Moment at(SystemTime wall) {
  return {wall, SteadyTime(wall.time_since_epoch())};
}

std::string percentEncoded(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  for (const unsigned char c : text) {
    encoded += '%';
    encoded += kHex[c >> 4];
    encoded += kHex[c & 15];
  }
  return encoded;
}

class HTTPRoutesTest : public ::testing::Test {
 protected:
  void report(const std::string& account, const std::string& id, const std::string& type,
              SystemTime when = kStart) {
    fleet_.record({id, type, "u1", account, "192.0.2.7", "eu-west-1", "", ""}, "127.0.0.1:1",
                  at(when));
  }

  nlohmann::json get(const std::string& target) {
    const HTTPAnswer answer = answerRequest(context_, "GET", target);
    EXPECT_EQ(answer.status, 200U) << target << ": " << answer.body;
    return nlohmann::json::parse(answer.body);
  }

  // Every page from `first`, following "next" as the cursor named `cursor`: the items of the
  // pages in order, and how many pages there were.
  std::pair<std::vector<nlohmann::json>, int> allPages(const std::string& first,
                                                       const std::string& items,
                                                       const std::string& cursor) {
    std::vector<nlohmann::json> all;
    int pages = 0;
    std::string target = first;
    for (;;) {
      const nlohmann::json page = get(target);
      ++pages;
      for (const auto& item : page[items]) all.push_back(item);
      if (!page.contains("next")) break;
      const std::string next =
          page["next"].is_string() ? page["next"].get<std::string>() : page["next"].dump();
      target = first + "&" + cursor + "=" + percentEncoded(next);
      if (pages > 100) break;
    }
    return {all, pages};
  }

  ReceiverOptions options_;
  Fleet fleet_{FleetSettings{}};
  Metrics metrics_;
  ReceiverState context_{options_, fleet_, metrics_, [] { return kStart + 10s; },
                         [] { return at(kStart + 10s).steady; }};
};

TEST_F(HTTPRoutesTest, PagesOfInstancesHoldEachOnceInOrder) {
  // IDs that hold what a cursor might be split at.
  const std::vector<std::pair<std::string, std::string>> keys = {
      {"a", "1:b"}, {"a", "i-1"}, {"a", "i-2"}, {"a:", ""},
      {"a:b", "i"}, {"b", "i-1"}, {"b", "i-2"}};
  for (const auto& [account, id] : keys) report(account, id, "t3.micro");
  report("b", "i-old", "t3.micro", kStart - 95s);  // stale at the time asked

  const struct {
    std::string target;
    std::size_t instances;
    int pages;
  } cases[] = {
      {"/api/instances?limit=2", 8, 4},           {"/api/instances?limit=3&account=a", 3, 1},
      {"/api/instances?limit=1&account=b", 3, 3}, {"/api/instances?limit=2&state=stale", 1, 1},
      {"/api/instances?limit=10000", 8, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const auto [instances, pages] = allPages(c.target, "instances", "after");
    EXPECT_EQ(instances.size(), c.instances);
    EXPECT_EQ(pages, c.pages);
    std::set<std::pair<std::string, std::string>> seen;
    for (const auto& instance : instances) {
      const std::pair<std::string, std::string> key{instance["account_id"],
                                                    instance["instance_id"]};
      EXPECT_TRUE(seen.empty() || *seen.rbegin() < key) << key.first << " " << key.second;
      seen.insert(key);
    }
  }
  // Each page carries the counts of the whole fleet, as the single answer did.
  const nlohmann::json first = get("/api/instances?limit=1");
  EXPECT_EQ(first["counts"]["reporting"], 7);
  EXPECT_EQ(first["counts"]["stale"], 1);
  EXPECT_EQ(first["now"], 1'800'000'010);
  // Without a limit a page holds up to 1000: a small fleet comes whole, with no "next".
  EXPECT_FALSE(get("/api/instances").contains("next"));
}

TEST_F(HTTPRoutesTest, PagesOfEventsGoBackInTimeEachOnce) {
  for (int i = 0; i < 5; ++i) report("a", "i-" + std::to_string(i), "t3.micro");
  report("a", "i-0", "t3.large");
  report("b", "i-0", "t3.micro");
  const auto [events, pages] = allPages("/api/events?limit=2", "events", "before");
  ASSERT_EQ(events.size(), 7U);
  EXPECT_EQ(pages, 4);
  for (std::size_t i = 0; i < events.size(); ++i) EXPECT_EQ(events[i]["id"], 7 - i);
  EXPECT_EQ(events[0]["account_id"], "b");
  EXPECT_EQ(events[1]["kind"], "type_changed");
  const auto [ofA, pagesOfA] = allPages("/api/events?limit=3&account=a", "events", "before");
  EXPECT_EQ(ofA.size(), 6U);
  EXPECT_EQ(pagesOfA, 2);
}

TEST_F(HTTPRoutesTest, RefusesLimitsAndCursorsOutOfRange) {
  for (const std::string target :
       {"/api/instances?limit=0", "/api/instances?limit=10001", "/api/instances?limit=x",
        "/api/instances?after=", "/api/instances?after=5:ab", "/api/instances?after=a:b",
        "/api/events?limit=0", "/api/events?limit=10001", "/api/events?before=0",
        "/api/events?before=-1"}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(answerRequest(context_, "GET", target).status, 400U);
  }
}

TEST_F(HTTPRoutesTest, MetricsListEveryInstanceOfAFleetLargerThanAPage) {
  constexpr int kInstances = 2500;
  for (int i = 0; i < kInstances; ++i) report("a", "i-" + std::to_string(i), "t3.micro");
  const std::string text = answerRequest(context_, "GET", "/metrics").body;
  std::set<std::string> ids;
  for (std::size_t at = text.find("instance_id=\""); at != std::string::npos;
       at = text.find("instance_id=\"", at + 1)) {
    const std::size_t start = at + 13;
    ids.insert(text.substr(start, text.find('"', start) - start));
  }
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kInstances));
  EXPECT_NE(text.find("nimbrel_instances{state=\"reporting\"} 2500\n"), std::string::npos);
  EXPECT_NE(text.find("nimbrel_report_lines_dropped_total 0\n"), std::string::npos);

  // A build asked to stop gives up before the fleet.
  std::stop_source stop;
  stop.request_stop();
  EXPECT_EQ(renderMetrics(metrics_, fleet_, at(kStart), stop.get_token()).find("instance_id"),
            std::string::npos);
}

}  // namespace
}  // namespace nimbrel::receiver
