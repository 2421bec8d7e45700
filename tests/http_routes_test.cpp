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

// A whole second, so that the times in the answers can be compared as plain integers.
const SystemTime kStart = SystemTime(std::chrono::seconds(1'800'000'000));

// A moment at which the two clocks agree.
Moment at(SystemTime wall) {
  // Both clocks count from the same number, so a span such as kStart - 95s to kStart + 10s is 105
  // s on either of them.
  return {wall, SteadyTime(wall.time_since_epoch())};
}

// Encodes every byte, even those a query could carry as they are, so a cursor survives whatever an
// ID holds: ':' (0x3A) becomes "%3A". The bytes are taken as unsigned because a negative char
// would index outside kHex.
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

// Calls answerRequest directly on a fleet filled by report(), under a clock that stands still at
// kStart + 10s. Since no time passes between two requests, their answers can be compared whole.
class HTTPRoutesTest : public ::testing::Test {
 protected:
  // A first report of an account and ID makes an "appeared" event, and a later one with another
  // type a "type_changed" event. The tests of events count on both.
  void report(const std::string& account, const std::string& id, const std::string& type,
              SystemTime when = kStart) {
    fleet_.record({id, type, "u1", account, "192.0.2.7", "eu-west-1", "", ""}, "127.0.0.1:1",
                  at(when));
  }

  nlohmann::json get(const std::string& target) {
    const HTTPAnswer answer = answerRequest(context_, "GET", target);
    // Only an EXPECT, as a function that returns a value can't use ASSERT: after a wrong status
    // the body is still parsed, and parse throws if it isn't JSON.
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
      // The cursor is a string for instances and a number for events. dump() would leave quotes
      // around a string, so it serves the number only.
      const std::string next =
          page["next"].is_string() ? page["next"].get<std::string>() : page["next"].dump();
      // Built from `first` each time, so a target never carries two cursors. The "&" needs `first`
      // to have a query already, such as "?limit=2".
      target = first + "&" + cursor + "=" + percentEncoded(next);
      // Ends the walk if a cursor leads back to a page already seen; the page count then fails the
      // caller's comparison.
      if (pages > 100) break;
    }
    return {all, pages};
  }

  // The whole body of a chunked answer, its chunks drained as the connection would.
  static std::string drained(HTTPAnswer& answer) {
    // An answer without a chunk source is complete in its body. Otherwise the source is asked
    // until it gives nullopt, and at the 1000th chunk the test fails and the loop stops, so an
    // endless source can't hang it.
    std::string body = answer.body;
    if (!answer.chunks) return body;
    int chunks = 0;
    while (std::optional<std::string> chunk = answer.chunks({})) {
      body += *chunk;
      EXPECT_LT(++chunks, 1000);
      if (chunks >= 1000) break;
    }
    return body;
  }

  ReceiverOptions options_;
  Fleet fleet_{FleetSettings{}};
  Metrics metrics_;
  // Declared after the three members it is built from, because members are initialized in the
  // order of their declaration. It sees what is recorded in fleet_ later on, which is how report()
  // reaches the answers.
  ReceiverState context_{options_, fleet_, metrics_, [] { return kStart + 10s; },
                         [] { return at(kStart + 10s).steady; }};
};

TEST_F(HTTPRoutesTest, PagesOfInstancesHoldEachOnceInOrder) {
  // IDs that hold what a cursor might be split at.
  const std::vector<std::pair<std::string, std::string>> keys = {
      {"a", "1:b"}, {"a", "i-1"}, {"a", "i-2"}, {"a:", ""},
      {"a:b", "i"}, {"b", "i-1"}, {"b", "i-2"}};
  for (const auto& [account, id] : keys) report(account, id, "t3.micro");
  // No sweep runs in this test: last heard at kStart - 95s and asked about at kStart + 10s, the
  // instance has been silent for 105 s, and its state follows from that alone.
  report("b", "i-old", "t3.micro", kStart - 95s);  // stale at the time asked

  // The seven keys and i-old make eight instances. With limit=2 they fill four pages exactly, and
  // account a's three fill one page of three: a full last page must carry no "next", or an empty
  // page would follow and raise the count.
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
      // The set's last key is the greatest so far, so demanding a strictly greater one catches
      // both a wrong order and an instance that comes twice, also across pages.
      EXPECT_TRUE(seen.empty() || *seen.rbegin() < key) << key.first << " " << key.second;
      seen.insert(key);
    }
  }
  // Each page carries the counts of the whole fleet, as the single answer did.
  const nlohmann::json first = get("/api/instances?limit=1");
  // The page holds one instance, yet the counts cover all eight: the seven reported at kStart and
  // i-old.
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
  // Seven events were made: five appearances, one change of type and the appearance of b/i-0. Two
  // to a page, that is 2 + 2 + 2 + 1, hence four pages.
  const auto [events, pages] = allPages("/api/events?limit=2", "events", "before");
  ASSERT_EQ(events.size(), 7U);
  EXPECT_EQ(pages, 4);
  // Event IDs count up from 1 in the order of the reports, so newest first they run from 7 down to
  // 1. Event 7 is account b's and event 6 the change of type.
  for (std::size_t i = 0; i < events.size(); ++i) EXPECT_EQ(events[i]["id"], 7 - i);
  EXPECT_EQ(events[0]["account_id"], "b");
  EXPECT_EQ(events[1]["kind"], "type_changed");
  const auto [ofA, pagesOfA] = allPages("/api/events?limit=3&account=a", "events", "before");
  EXPECT_EQ(ofA.size(), 6U);
  EXPECT_EQ(pagesOfA, 2);
}

TEST_F(HTTPRoutesTest, RefusesLimitsAndCursorsOutOfRange) {
  // Limits must lie in 1 to 10000. An instance cursor is the account's length, a colon, then the
  // account and the instance ID run together, as in "6:acct-bi-1". So "5:ab" promises more bytes
  // than follow, and "a:b" has no length.
  for (const std::string target :
       {"/api/instances?limit=0", "/api/instances?limit=10001", "/api/instances?limit=x",
        "/api/instances?after=", "/api/instances?after=5:ab", "/api/instances?after=a:b",
        "/api/events?limit=0", "/api/events?limit=10001", "/api/events?before=0",
        "/api/events?before=-1"}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(answerRequest(context_, "GET", target).status, 400U);
  }
}

// A small fleet of two accounts in two regions, one of its instances stale since kStart + 90s
// (its sweep), one reporting.
class HTTPQueryTest : public HTTPRoutesTest {
 protected:
  void SetUp() override {
    // The rows are chosen to collide: i-1 exists in both accounts, a user ID in acct-a contains
    // "acct-b", and i-9 has a type and a user ID that a spreadsheet would take for formulas.
    const struct {
      const char* account;
      const char* id;
      const char* type;
      const char* region;
      const char* user;
    } rows[] = {
        {"acct-a", "i-1", "t3.micro", "eu-west-1", "u-acct-b"},
        {"acct-a", "i-2", "t3.large", "us-east-1", "u1"},
        {"acct-a", "i-3", "t3.micro", "us-east-1", "u1"},
        {"acct-b", "i-1", "m5.large", "eu-west-1", "u2"},
        {"acct-b", "i-9", "=HYPERLINK(\"x\")", "eu-west-1", "-2+3"},
    };
    for (const auto& row : rows) {
      // One side of the comparison is made a std::string because two const char pointers would be
      // compared by address.
      fleet_.record({row.id, row.type, row.user, row.account, "192.0.2.7", row.region, "", ""},
                    "127.0.0.1:1", at(row.id == std::string("i-3") ? kStart - 100s : kStart));
    }
    // Must follow the reports. It fixes the time i-3 went down at kStart - 5s, not at its last
    // report 95 s earlier, and the tests of down_since rely on that.
    fleet_.sweep(at(kStart - 5s));  // i-3, silent 95 s, goes stale now
  }

  // Names the account as well, since i-1 alone would be ambiguous. It reads a single page and
  // follows no cursor, so limit and offset show in the result.
  std::vector<std::string> ids(const std::string& target) {
    std::vector<std::string> listed;
    const nlohmann::json page = get(target);
    for (const auto& instance : page["instances"]) {
      listed.push_back(instance["account_id"].get<std::string>() + "/" +
                       instance["instance_id"].get<std::string>());
    }
    return listed;
  }
};

TEST_F(HTTPQueryTest, FiltersAndOrdersAreAppliedByTheServer) {
  using Ids = std::vector<std::string>;
  // Equal sort keys fall back to the account, and desc reverses that too. By type the order is
  // =HYPERLINK, m5.large, t3.large, then the two t3.micro, so offset=3 gives acct-a/i-1. For
  // down_since, i-3 comes first as the only one that has such a time. An offset past the end gives
  // an empty list, not an error.
  const struct {
    std::string query;
    Ids expected;
  } cases[] = {
      {"", {"acct-a/i-1", "acct-a/i-2", "acct-a/i-3", "acct-b/i-1", "acct-b/i-9"}},
      // The account filter is the account's, not any text that holds its name (a user ID here).
      {"account=acct-b", {"acct-b/i-1", "acct-b/i-9"}},
      {"q=ACCT-B", {"acct-a/i-1", "acct-b/i-1", "acct-b/i-9"}},
      {"region=us-east-1", {"acct-a/i-2", "acct-a/i-3"}},
      {"type=t3.micro&state=stale", {"acct-a/i-3"}},
      {"state=reporting&region=eu-west-1&account=acct-a", {"acct-a/i-1"}},
      {"sort=instance_id", {"acct-a/i-1", "acct-b/i-1", "acct-a/i-2", "acct-a/i-3", "acct-b/i-9"}},
      {"sort=instance_id&order=desc",
       {"acct-b/i-9", "acct-a/i-3", "acct-a/i-2", "acct-b/i-1", "acct-a/i-1"}},
      {"sort=account_id&order=desc&limit=2", {"acct-b/i-9", "acct-b/i-1"}},
      {"sort=instance_type&offset=3&limit=1", {"acct-a/i-1"}},
      {"sort=down_since&limit=1", {"acct-a/i-3"}},
      {"sort=region&offset=10", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(ids("/api/instances?" + c.query), c.expected);
  }
  // Any order but the one by account pages by offset: rows 0 and 1 of the four reporting are here,
  // so the next page starts at 2, and no "next" cursor is offered.
  const nlohmann::json page = get("/api/instances?sort=last_seen&limit=2&state=reporting");
  EXPECT_EQ(page["total"], 4);
  EXPECT_EQ(page["next_offset"], 2);
  EXPECT_FALSE(page.contains("next"));
}

TEST_F(HTTPQueryTest, CountsByStatePerAccountRegionAndTypeAndDownSince) {
  const nlohmann::json page = get("/api/instances?account=acct-a&state=stale");
  ASSERT_EQ(page["instances"].size(), 1U);
  // Stale since its sweep, and so down since then; a reporting instance has no such time.
  EXPECT_EQ(page["instances"][0]["down_since"], 1'800'000'000 - 5);
  EXPECT_FALSE(get("/api/instances?state=reporting")["instances"][0].contains("down_since"));
  // The summary counts the whole fleet, whatever the filter.
  EXPECT_EQ(page["total"], 1);
  EXPECT_EQ(page["counts"]["reporting"], 4);
  EXPECT_EQ(page["counts"]["stale"], 1);
  // Gives a null value for a name that isn't listed, so the comparison fails with a readable
  // message.
  const auto find = [&page](const std::string& list, const std::string& name) {
    for (const auto& entry : page["summary"][list]) {
      if (entry["name"] == name) return entry;
    }
    return nlohmann::json();
  };
  // i-1 and i-2 report and i-3 is stale. The request's own filter, state=stale, leaves the
  // reporting count at 2.
  EXPECT_EQ(find("account", "acct-a"),
            nlohmann::json({{"name", "acct-a"}, {"reporting", 2}, {"stale", 1}, {"gone", 0}}));
  EXPECT_EQ(find("region", "us-east-1")["stale"], 1);
  EXPECT_EQ(find("region", "eu-west-1")["reporting"], 3);
  EXPECT_EQ(find("type", "t3.micro")["reporting"], 1);
  // The most numerous first.
  EXPECT_EQ(page["summary"]["region"][0]["name"], "eu-west-1");
}

TEST_F(HTTPQueryTest, AnInstancesHistoryIsItsOwnEvents) {
  // A new type for acct-a/i-1 gives it a second event. acct-b/i-1 has one of its own, so asking
  // without an account finds three.
  report("acct-a", "i-1", "t3.xlarge", kStart + 1s);
  const nlohmann::json events = get("/api/events?account=acct-a&instance=i-1");
  ASSERT_EQ(events["events"].size(), 2U);
  EXPECT_EQ(events["events"][0]["kind"], "type_changed");
  EXPECT_EQ(events["events"][1]["kind"], "appeared");
  const nlohmann::json ofAnyAccount = get("/api/events?instance=i-1");
  EXPECT_EQ(ofAnyAccount["events"].size(), 3U);
  for (const auto& event : ofAnyAccount["events"]) {
    EXPECT_EQ(event["instance_id"], "i-1");
  }
}

TEST_F(HTTPQueryTest, UnknownAndMalformedParametersAreRefusedNamingTheKnownOnes) {
  // A name that decodes to a line feed is not echoed in the message. The cursor "1:ab" is well
  // formed (account a, instance b), so its refusal comes from the sort beside it, and the q of
  // 1025 bytes is one over its limit.
  const struct {
    std::string target;
    std::string says;
  } cases[] = {
      {"/api/instances?since=1", "unknown query parameter \"since\" (known: state, account"},
      {"/api/instances?Account=a", "unknown query parameter \"Account\""},
      {"/api/events?region=x", "(known: account, instance, before, limit, format)"},
      {"/api/events?%0a=1", "unknown query parameter (known:"},
      {"/api/instances?sort=peer", "sort must be one of account_id, instance_id"},
      {"/api/instances?order=up", "order must be asc or desc"},
      {"/api/instances?offset=-1", "offset must be"},
      {"/api/instances?format=xml", "format must be json or csv"},
      {"/api/instances?state=down", "state must be"},
      {"/api/instances?sort=region&after=1:ab", "after goes with the order by account_id"},
      {"/api/instances?format=csv&sort=region", "format=csv lists every instance"},
      {"/api/instances?q=" + std::string(1025, 'x'), "q must be at most 1024 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const HTTPAnswer answer = answerRequest(context_, "GET", c.target);
    EXPECT_EQ(answer.status, 400U);
    EXPECT_NE(answer.body.find(c.says), std::string::npos) << answer.body;
  }
}

TEST_F(HTTPQueryTest, CSVHoldsEveryRowWithFormulasMadeInert) {
  HTTPAnswer answer = answerRequest(context_, "GET", "/api/instances?format=csv&account=acct-b");
  EXPECT_EQ(answer.status, 200U);
  EXPECT_EQ(answer.contentType, "text/csv; charset=utf-8");
  EXPECT_EQ(answer.headers["Content-Disposition"],
            "attachment; filename=\"nimbrel-instances.csv\"");
  const std::string body = drained(answer);
  EXPECT_TRUE(
      body.starts_with("account_id,instance_id,instance_type,region,public_ipv4,user_id,"
                       "peer,first_seen,last_seen,reports,state,down_since\r\n"))
      << body;
  // A reporting instance has no down_since, so its row ends in an empty field after the last
  // comma.
  EXPECT_NE(body.find("\r\nacct-b,i-1,m5.large,eu-west-1,192.0.2.7,u2,127.0.0.1:1,1800000000,"
                      "1800000000,1,reporting,\r\n"),
            std::string::npos)
      << body;
  // What a spreadsheet would run is quoted behind an apostrophe.
  EXPECT_NE(body.find(",\"'=HYPERLINK(\"\"x\"\")\",eu-west-1,192.0.2.7,\"'-2+3\","),
            std::string::npos)
      << body;
  // The header and acct-b's two instances. The events below also make three lines: the header and
  // one appearance of i-1 in each account.
  EXPECT_EQ(std::count(body.begin(), body.end(), '\n'), 3);

  HTTPAnswer events = answerRequest(context_, "GET", "/api/events?format=csv&instance=i-1");
  EXPECT_EQ(events.headers["Content-Disposition"], "attachment; filename=\"nimbrel-events.csv\"");
  const std::string rows = drained(events);
  EXPECT_TRUE(rows.starts_with("id,time,account_id,instance_id,kind,before,after\r\n")) << rows;
  EXPECT_EQ(std::count(rows.begin(), rows.end(), '\n'), 3);
}

TEST_F(HTTPRoutesTest, CSVOfAFleetLargerThanAChunkComesInChunksEachRowOnce) {
  constexpr int kInstances = 2500;
  for (int i = 0; i < kInstances; ++i) report("a", "i-" + std::to_string(i), "t3.micro");
  HTTPAnswer answer = answerRequest(context_, "GET", "/api/instances?format=csv");
  std::size_t chunks = 0;
  std::set<std::string> rows;
  while (std::optional<std::string> chunk = answer.chunks({})) {
    ++chunks;
    // Walks whole rows, so it depends on each chunk ending with a row's CRLF; a row must not be
    // split between two chunks.
    for (std::size_t at = 0; at < chunk->size();) {
      const std::size_t end = chunk->find("\r\n", at);
      rows.insert(chunk->substr(at, end - at));
      at = end + 2;
    }
    ASSERT_LT(chunks, 10U);
  }
  EXPECT_EQ(chunks, 3U);
  // The 2500 instances and the header row, which arrives in the chunks as well.
  EXPECT_EQ(rows.size(), kInstances + 1U);
}

// A viewer limited to one account: the other's instances, events and counts are nowhere, and a
// request for one of them gets what a request for an instance that never was gets.
TEST_F(HTTPQueryTest, AViewerLimitedToAnAccountSeesNothingOfAnother) {
  const AccountScope onlyA = AccountScope::only({"acct-a"});
  // Returns status and drained body together, so that JSON and CSV answers can be compared in the
  // same way.
  const auto as = [this, &onlyA](const std::string& target) {
    HTTPAnswer answer = answerRequest(context_, "GET", target, {}, onlyA);
    return std::pair{answer.status, drained(answer)};
  };
  const nlohmann::json all = nlohmann::json::parse(as("/api/instances").second);
  EXPECT_EQ(all["instances"].size(), 3U);
  EXPECT_EQ(all["counts"]["reporting"], 2);
  EXPECT_EQ(all["summary"]["account"].size(), 1U);
  // eu-west-1 holds one of its instances and two of the other account's.
  EXPECT_EQ(all["summary"]["region"][0]["name"], "us-east-1");
  const auto [csvStatus, csv] = as("/api/instances?format=csv");
  EXPECT_EQ(csv.find("\r\nacct-b,"), std::string::npos);
  // Another account's instance, its events, a cursor into that account: as if none were there.
  const std::pair<std::string, std::string> sameAnswers[] = {
      {"/api/instances?account=acct-b", "/api/instances?account=acct-none"},
      {"/api/instances?account=acct-b&sort=region", "/api/instances?account=acct-none&sort=region"},
      {"/api/events?account=acct-b&instance=i-9", "/api/events?account=acct-a&instance=i-none"},
      {"/api/events?account=acct-b&instance=i-9&format=csv",
       "/api/events?account=acct-a&instance=i-none&format=csv"},
      {"/api/instances?after=" + percentEncoded("6:acct-bi-1") + "&q=i-9",
       "/api/instances?after=" + percentEncoded("6:acct-zi-1") + "&q=i-9"},
  };
  // Status and body must match to the byte. The last pair's cursor stands just before acct-b/i-9,
  // which q=i-9 would find: an answer that differs from the one for acct-z, behind which nothing
  // lies, would reveal it.
  for (const auto& [other, none] : sameAnswers) {
    SCOPED_TRACE(other);
    EXPECT_EQ(as(other), as(none));
  }
  EXPECT_EQ(as("/api/events").second.find("acct-b"), std::string::npos);
  // The metrics list instances of every account, so a limited viewer is refused them altogether.
  EXPECT_EQ(as("/metrics").first, 403U);
  // A viewer of the other account: the fleet's walk leaps over acct-a's instances to theirs.
  HTTPAnswer ofB = answerRequest(context_, "GET", "/api/instances?format=csv", {},
                                 AccountScope::only({"acct-b", "acct-c"}));
  const std::string rowsOfB = drained(ofB);
  EXPECT_EQ(std::count(rowsOfB.begin(), rowsOfB.end(), '\n'), 3) << rowsOfB;
  EXPECT_EQ(rowsOfB.find("\r\nacct-a,"), std::string::npos) << rowsOfB;
  // Every account for a viewer without a limit.
  EXPECT_EQ(get("/api/instances")["instances"].size(), 5U);
}

TEST_F(HTTPQueryTest, TheChartsSamplesAreEveryMinuteOfADayAndOfTheViewersAccounts) {
  StateSamples samples;
  // The context keeps only a pointer to this local object, so no request may be made through it
  // once the test body has ended.
  context_.samples = &samples;
  // Two days of sweeps every 20 s: a sample a minute, the last day's kept.
  for (auto t = 0s; t < 48h; t += 20s) {
    const Moment now = at(kStart + t);
    // due() lets through one step in three: 8640 steps make 2880 samples, twice what a day of
    // minutes holds.
    if (samples.due(now)) samples.add(now, fleet_.summary(now, {}));
  }
  const nlohmann::json all = get("/api/history");
  EXPECT_EQ(all["period"], 60);
  ASSERT_EQ(all["samples"].size(), StateSamples::kKept);
  // The loop ends at 48h - 20s, so the last full minute is 48h - 60s. Nobody has reported for two
  // days by then, and all five instances stand in the middle count.
  EXPECT_EQ(all["samples"].back(), nlohmann::json({1'800'000'000 + 48 * 3600 - 60, 0, 5, 0}));
  const HTTPAnswer onlyA =
      answerRequest(context_, "GET", "/api/history", {}, AccountScope::only({"acct-a"}));
  // Read from the same samples, this shows acct-a's three instances only, so a sample has to keep
  // its counts by account.
  EXPECT_EQ(nlohmann::json::parse(onlyA.body)["samples"].back(),
            nlohmann::json({1'800'000'000 + 48 * 3600 - 60, 0, 3, 0}));
  EXPECT_EQ(answerRequest(context_, "GET", "/api/history?since=1").status, 400U);
}

TEST_F(HTTPRoutesTest, MetricsListEveryInstanceOfAFleetLargerThanAPage) {
  constexpr int kInstances = 2500;
  for (int i = 0; i < kInstances; ++i) report("a", "i-" + std::to_string(i), "t3.micro");
  const std::string text = answerRequest(context_, "GET", "/metrics").body;
  std::set<std::string> ids;
  for (std::size_t at = text.find("instance_id=\""); at != std::string::npos;
       at = text.find("instance_id=\"", at + 1)) {
    // 13 is the length of the text searched for, instance_id=" with its opening quote, so start is
    // the first character of the ID.
    const std::size_t start = at + 13;
    ids.insert(text.substr(start, text.find('"', start) - start));
  }
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kInstances));
  EXPECT_NE(text.find("nimbrel_instances{state=\"reporting\"} 2500\n"), std::string::npos);
  EXPECT_NE(text.find("nimbrel_report_lines_dropped_total 0\n"), std::string::npos);

  // A build asked to stop gives up before the fleet.
  std::stop_source stop;
  // Requested before the call, so the text must come back without a single instance line.
  stop.request_stop();
  EXPECT_EQ(renderMetrics(metrics_, fleet_, at(kStart), stop.get_token()).find("instance_id"),
            std::string::npos);
}

}  // namespace
}  // namespace nimbrel::receiver
