// The PostgreSQL store against a real PostgreSQL of the test's own: what a restart restores, what
// it refuses, receivers started together, a database that stops, freezes or never answers, and the
// password kept out of the log.

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <future>
#include <iostream>
#include <thread>

#include "receiver/config/database_name.h"
#include "receiver/receiver.h"
#include "receiver/store/postgres/postgres_connection.h"
#include "receiver/store/postgres/postgres_fleet_store.h"
#include "receiver/store/sqlite_fleet_store.h"
#include "receiver/store/store_writer.h"
#include "support/http_get.h"
#include "support/log_capture.h"
#include "support/loopback_listener.h"
#include "support/postgres_cluster.h"
#include "support/receiver_environment.h"

namespace nimbrel::receiver {
namespace {

using namespace std::chrono_literals;
using testing::PostgresCluster;

const SystemTime kStart = SystemTime(std::chrono::milliseconds(1'800'000'000'123));

// A moment at which the two clocks agree.
Moment at(SystemTime wall) {
  return {wall,
          SteadyTime(std::chrono::duration_cast<SteadyTime::duration>(wall.time_since_epoch()))};
}

InstanceMetadata report(const std::string& id, const std::string& account = "a1",
                        const std::string& type = "t") {
  return {id, type, "u", account, "192.0.2.1", "r", "l", "t0"};
}

// "i-1", "t2": the number appended rather than added to a literal, about which g++ 12's optimiser
// warns (-Wrestrict) where it cannot see the number's length.
std::string numbered(const char* prefix, int number) {
  std::string text = prefix;
  text += std::to_string(number);
  return text;
}

bool eventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// One cluster for every test here: each test takes databases of its own.
class PostgresStoreTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { cluster_ = new PostgresCluster(); }
  static void TearDownTestSuite() {
    delete cluster_;
    cluster_ = nullptr;
  }
  void SetUp() override { cluster_->start(); }

  // A fresh database named after the test, and its connection string with the password.
  std::string freshDatabase(const std::string& suffix = "") {
    const std::string name =
        std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + suffix;
    cluster_->createDatabase(name);
    return cluster_->url(name);
  }
  std::string databaseOf(const std::string& url) const {
    return url.substr(url.find("@/") + 2, url.find('?') - url.find("@/") - 2);
  }

  static PostgresCluster* cluster_;
  // As the receiver sets them for a store shared with others.
  FleetSettings settings_{.staleAfter = 90s,
                          .forgetAfter = 1h,
                          .history = 24h,
                          .maxEvents = 1000,
                          .trackChanges = true,
                          .sharedStore = true};
  Metrics metrics_;
};
PostgresCluster* PostgresStoreTest::cluster_ = nullptr;

TEST_F(PostgresStoreTest, ARestartRestoresTheFleetAsStored) {
  const std::string url = freshDatabase();
  // Values as a report may carry them: quotes, a NUL, bytes of no text.
  const std::string odd = std::string("i-'; DROP TABLE instances; --") + '\0' + "\xff";
  {
    auto store = openPostgresFleetStore(url);
    ASSERT_TRUE(store.ok()) << store.error().message;
    Fleet fleet(settings_);
    StoreWriter writer(fleet, *store.value(), metrics_);
    fleet.record(report("i-1", "a1", "t3.micro"), "p1", at(kStart));
    fleet.record({odd, "t", "u\"", "a1", "", "", "", ""}, "p2", at(kStart));
    fleet.record(report("i-1", "a1", "t3.large"), "p3", at(kStart + 30s));
    ASSERT_TRUE(writer.commitNow());
    fleet.record({"i-3", "t", odd, "a2", "", "", "", ""}, "p", at(kStart + 40s));
    fleet.sweep(at(kStart + 3635s));  // i-1 and the odd one go, i-3 is stale
    ASSERT_TRUE(writer.commitNow());
    EXPECT_EQ(metrics_.storeCommits(), 2U);
    EXPECT_EQ(metrics_.storeErrors(), 0U);
  }
  auto reopened = openPostgresFleetStore(url);
  ASSERT_TRUE(reopened.ok()) << reopened.error().message;
  auto snapshot = reopened.value()->load(settings_);
  ASSERT_TRUE(snapshot.ok()) << snapshot.error().message;
  ASSERT_EQ(snapshot.value().instances.size(), 1U);
  const InstanceRecord& kept = snapshot.value().instances[0].second;
  EXPECT_EQ(kept.report.InstanceID, "i-3");
  EXPECT_EQ(kept.report.UserID, odd);
  EXPECT_EQ(kept.lastSeen, kStart + 40s);
  EXPECT_TRUE(kept.markedStale);
  std::vector<std::string> kinds;
  for (const FleetEvent& event : snapshot.value().events)
    kinds.emplace_back(eventKindName(event.kind));
  EXPECT_EQ(kinds, (std::vector<std::string>{"appeared", "appeared", "type_changed", "appeared",
                                             "gone", "gone", "stale"}));
  EXPECT_EQ(snapshot.value().events[1].instanceID, odd);
  EXPECT_EQ(snapshot.value().events[2].before, "t3.micro");
  EXPECT_EQ(snapshot.value().events[2].time, kStart + 30s);
  Fleet restored(settings_);
  restored.restore(std::move(snapshot).value(), at(kStart + 3636s));
  EXPECT_EQ(restored.counts(at(kStart + 3636s)).gone, 2U);
  EXPECT_EQ(restored.counts(at(kStart + 3636s)).stale, 1U);
}

TEST_F(PostgresStoreTest, ARestartLoadsNoMoreThanTheLimitsAndTheStoreKeepsNoMore) {
  const std::string url = freshDatabase();
  {
    auto store = openPostgresFleetStore(url);
    ASSERT_TRUE(store.ok()) << store.error().message;
    Fleet fleet(settings_);
    StoreWriter writer(fleet, *store.value(), metrics_);
    // More than one statement's rows.
    for (int i = 1; i <= 2500; ++i) {
      fleet.record(report(numbered("i-", i), i <= 4 ? "a1" : "a2"), "p",
                   at(kStart + std::chrono::seconds(i)));
    }
    ASSERT_TRUE(writer.commitNow());
  }
  EXPECT_EQ(cluster_->psql(databaseOf(url), "SELECT count(*) FROM instances"), "2500\n");
  // Written by a receiver that took any length.
  cluster_->psql(databaseOf(url),
                 "INSERT INTO instances VALUES ('a3', convert_to(repeat('i', 100000), 'UTF8'), 't',"
                 " 'r', '', 'u', '', '', 'p', 1800000100000, 1800000100000, 1, false)");
  FleetSettings lower = settings_;
  lower.maxInstances = 3;
  lower.maxInstancesPerAccount = 2;
  lower.maxEvents = 4;
  testing::LogCapture log;
  auto store = openPostgresFleetStore(url);
  ASSERT_TRUE(store.ok()) << store.error().message;
  auto snapshot = store.value()->load(lower);
  ASSERT_TRUE(snapshot.ok()) << snapshot.error().message;
  std::vector<std::string> ids;
  for (const auto& [key, record] : snapshot.value().instances) ids.push_back(key.second);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"i-2499", "i-2500", "i-4"}));
  ASSERT_EQ(snapshot.value().events.size(), 4U);
  EXPECT_EQ(snapshot.value().events.back().instanceID, "i-2500");
  EXPECT_EQ(cluster_->psql(databaseOf(url), "SELECT count(*) FROM instances"), "3\n");
  EXPECT_EQ(cluster_->psql(databaseOf(url), "SELECT count(*) FROM events"), "4\n");
  // Each instance's appearance was recorded, beyond what the history of the receiver that
  // proposed them held: the store keeps what the history it gives back holds from the next commit.
  EXPECT_TRUE(
      log.waitFor("store: 1 instances with over-long values, 2496 beyond"
                  " -max-instances-per-account, 1 beyond -max-instances (the least"
                  " recently seen) and 2496 events beyond the history's limits deleted",
                  1s))
      << log.text();
}

TEST_F(PostgresStoreTest, RefusesADatabaseThatIsNotOursAndLeavesItAsItIs) {
  const struct {
    std::string name;
    std::string setUp;
    std::string table;  // what it holds, to be found unchanged
    std::string error;
  } cases[] = {
      {"Foreign", "CREATE TABLE accounts (name text); INSERT INTO accounts VALUES ('x')",
       "accounts", "not a Nimbrel receiver database (its schema holds tables of something else)"},
      {"OtherMark",
       "CREATE TABLE nimbrel_schema (application text, version integer);"
       " INSERT INTO nimbrel_schema VALUES ('something-else', 1)",
       "nimbrel_schema", "not a Nimbrel receiver database"},
      {"Newer",
       "CREATE TABLE nimbrel_schema (application text, version integer);"
       " INSERT INTO nimbrel_schema VALUES ('nimbrel-receiver', 99); CREATE TABLE instances (x "
       "int)",
       "nimbrel_schema", "written by a newer nimbrel-receiver (schema 99, this one knows up to 2)"},
  };
  const std::string listing =
      "SELECT string_agg(table_name || ':' || column_name || ':' || data_type, ',' ORDER BY"
      " table_name, column_name) FROM information_schema.columns WHERE table_schema = 'public'";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string url = freshDatabase(c.name);
    const std::string database = databaseOf(url);
    cluster_->psql(database, c.setUp);
    const std::string before = cluster_->psql(database, listing);
    const std::string rows = cluster_->psql(database, "SELECT * FROM " + c.table);
    const auto store = openPostgresFleetStore(url);
    ASSERT_FALSE(store.ok());
    EXPECT_EQ(store.error().kind, ErrorKind::kRefused);
    EXPECT_EQ(store.error().message,
              maskConnectionPassword(url) + ": " + c.error + "; left as it is");
    EXPECT_EQ(cluster_->psql(database, listing), before);
    EXPECT_EQ(cluster_->psql(database, "SELECT * FROM " + c.table), rows);
  }
}

TEST_F(PostgresStoreTest, ReceiversStartedTogetherMigrateOnceAndAllOfThemWrite) {
  const std::string url = freshDatabase();
  constexpr int kReceivers = 6;
  std::promise<void> go;
  std::shared_future<void> started = go.get_future().share();
  std::vector<std::future<Result<std::unique_ptr<FleetStore>>>> opening;
  for (int i = 0; i < kReceivers; ++i) {
    opening.push_back(std::async(std::launch::async, [&url, started] {
      started.wait();
      return openPostgresFleetStore(url);
    }));
  }
  go.set_value();
  std::vector<std::unique_ptr<FleetStore>> opened;
  for (auto& one : opening) {
    Result<std::unique_ptr<FleetStore>> store = one.get();
    ASSERT_TRUE(store.ok()) << store.error().message;
    opened.push_back(std::move(store).value());
  }
  EXPECT_EQ(cluster_->psql(databaseOf(url), "SELECT application, version FROM nimbrel_schema"),
            "nimbrel-receiver|2\n");
  // Each commits its own instance at once; no event number is used twice.
  std::vector<std::future<Status>> committing;
  for (int i = 0; i < kReceivers; ++i) {
    committing.push_back(std::async(std::launch::async, [&, i] {
      Fleet fleet(settings_);
      fleet.record(report(numbered("i-", i)), "p", at(kStart));
      return opened[static_cast<std::size_t>(i)]->commit(fleet.takeChanges());
    }));
  }
  for (auto& one : committing) EXPECT_TRUE(one.get().ok());
  EXPECT_EQ(cluster_->psql(databaseOf(url), "SELECT count(DISTINCT id), count(*) FROM events"),
            "6|6\n");
}

// A database of the first schema, as a receiver that wrote alone left it, moves forward with its
// fleet once that receiver has stopped, and new events are numbered past the ones it holds.
TEST_F(PostgresStoreTest, AVersionOneDatabaseMovesForwardWithItsFleet) {
  const std::string url = freshDatabase();
  const std::string database = databaseOf(url);
  cluster_->psql(
      database,
      "CREATE TABLE nimbrel_schema (application text NOT NULL, version integer NOT NULL);"
      "INSERT INTO nimbrel_schema VALUES ('nimbrel-receiver', 1);"
      "CREATE TABLE instances (account_id bytea NOT NULL, instance_id bytea NOT NULL,"
      " instance_type bytea NOT NULL, region bytea NOT NULL, public_ipv4 bytea NOT NULL,"
      " user_id bytea NOT NULL, launch_time bytea NOT NULL, report_time bytea NOT NULL,"
      " peer bytea NOT NULL, first_seen_ms bigint NOT NULL, last_seen_ms bigint NOT NULL,"
      " reports bigint NOT NULL, marked_stale boolean NOT NULL,"
      " PRIMARY KEY (account_id, instance_id));"
      "CREATE INDEX instances_by_last_seen ON instances (last_seen_ms);"
      "CREATE TABLE events (id bigint PRIMARY KEY, time_ms bigint NOT NULL,"
      " account_id bytea NOT NULL, instance_id bytea NOT NULL, kind text NOT NULL,"
      " before bytea NOT NULL, after bytea NOT NULL);"
      "INSERT INTO instances VALUES ('a1', 'i-1', 't', 'r', '', 'u', '', '', 'p', 1800000000123,"
      " 1800000000123, 7, false);"
      "INSERT INTO events VALUES (40, 1800000000123, 'a1', 'i-1', 'appeared', '', ''),"
      " (41, 1800000000123, 'a1', 'i-0', 'gone', '', '')");
  {
    // Not while a receiver of that schema writes: it holds its lock.
    auto writer = PostgresConnection::open(url, {});
    ASSERT_TRUE(writer.ok()) << writer.error().message;
    ASSERT_TRUE(writer.value()->run("SELECT pg_advisory_lock(1315791474, 2)").ok());
    const auto refused = openPostgresFleetStore(url);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message,
              maskConnectionPassword(url) +
                  ": in use by a nimbrel-receiver of schema 1, which must stop before it is"
                  " migrated; left as it is");
    EXPECT_EQ(cluster_->psql(database, "SELECT version FROM nimbrel_schema"), "1\n");
  }
  auto store = openPostgresFleetStore(url);
  ASSERT_TRUE(store.ok()) << store.error().message;
  auto snapshot = store.value()->load(settings_);
  ASSERT_TRUE(snapshot.ok()) << snapshot.error().message;
  ASSERT_EQ(snapshot.value().instances.size(), 1U);
  EXPECT_EQ(snapshot.value().instances[0].second.reports, 7U);
  ASSERT_EQ(snapshot.value().events.size(), 2U);
  EXPECT_EQ(snapshot.value().events[1].id, 41U);
  Fleet fleet(settings_);
  fleet.restore(std::move(snapshot).value(), at(kStart));
  fleet.record(report("i-2"), "p", at(kStart + 1s));
  ASSERT_TRUE(store.value()->commit(fleet.takeChanges()).ok());
  EXPECT_EQ(cluster_->psql(database,
                           "SELECT id, convert_from(instance_id, 'UTF8') FROM events"
                           " ORDER BY id"),
            "40|i-1\n41|i-0\n42|i-2\n");
  EXPECT_EQ(cluster_->psql(database, "SELECT version FROM nimbrel_schema"), "2\n");
}

// Two receivers on one database, each with its fleet, its store and its clock, as the test
// steps them: what one has not yet read from the database it does not know.
struct TwoReceivers {
  struct One {
    One(std::unique_ptr<FleetStore> opened, const FleetSettings& settings)
        : store(std::move(opened)), fleet(settings) {}
    std::unique_ptr<FleetStore> store;
    Fleet fleet;
    Metrics metrics;
    StoreWriter writer{fleet, *store, metrics};
  };
  TwoReceivers(const std::function<std::unique_ptr<FleetStore>()>& open,
               const FleetSettings& settings)
      : a(open(), settings), b(open(), settings) {}
  One a;
  One b;

  void reportTo(One& receiver, int second, const std::string& type = "t") {
    receiver.fleet.record(report("i-1", "a1", type), "p",
                          at(kStart + std::chrono::seconds(second)));
  }
  static void commit(One& receiver) { ASSERT_TRUE(receiver.writer.commitNow()); }
  static void refresh(One& receiver, int second) {
    auto changed = receiver.store->changes();
    ASSERT_TRUE(changed.ok()) << changed.error().message;
    receiver.fleet.absorb(std::move(changed).value(), at(kStart + std::chrono::seconds(second)));
  }
  static void sweep(One& receiver, int second) {
    receiver.fleet.sweep(at(kStart + std::chrono::seconds(second)));
  }
  // Both know the instance as reported through `a` at 0 s.
  void known() {
    reportTo(a, 0);
    commit(a);
    refresh(b, 0);
  }
};

// However the reports of one instance are spread over two receivers, and whichever of them
// sweeps, each change is recorded once, and the newer report is the one kept.
TEST_F(PostgresStoreTest, EachChangeIsRecordedOnceWhicheverReceiversSeeIt) {
  using R = TwoReceivers;
  const struct {
    std::string name;
    std::function<void(R&)> steps;
    std::string events;  // of i-1, oldest first
    std::string row;     // type, last seen (seconds after kStart), stale, reports
  } cases[] = {
      {"FirstReportThroughBoth",
       [](R& r) {
         r.reportTo(r.a, 0);
         r.reportTo(r.b, 1);
         R::commit(r.a);
         R::commit(r.b);
       },
       "appeared", "t|1|f|2"},
      {"ChangeSeenByBoth",
       [](R& r) {
         r.known();
         r.reportTo(r.a, 30, "t2");
         r.reportTo(r.b, 31, "t2");
         R::commit(r.b);
         R::commit(r.a);
       },
       "appeared type_changed", "t2|31|f|3"},
      {"OlderReportCommittedLast",
       [](R& r) {
         r.known();
         r.reportTo(r.a, 30, "t2");
         r.reportTo(r.b, 20, "t3");
         R::commit(r.a);
         R::commit(r.b);
       },
       "appeared type_changed", "t2|30|f|3"},
      {"StaleSweptByBoth",
       [](R& r) {
         r.known();
         R::sweep(r.a, 100);
         R::sweep(r.b, 101);
         R::commit(r.b);
         R::commit(r.a);
       },
       "appeared stale", "t|0|t|1"},
      {"BackThroughTheOtherAfterBothSweptIt",
       [](R& r) {
         r.known();
         R::sweep(r.a, 100);
         R::sweep(r.b, 100);
         R::commit(r.a);
         R::commit(r.b);
         r.reportTo(r.b, 110);
         R::commit(r.b);
         r.reportTo(r.a, 111);
         R::commit(r.a);
       },
       "appeared stale came_back", "t|111|f|3"},
      {"StaleElsewhereAndBackHereUnseen",
       [](R& r) {
         r.known();
         R::sweep(r.b, 100);
         R::commit(r.b);
         r.reportTo(r.a, 110);  // a has not read that it went stale
         R::commit(r.a);
       },
       "appeared stale came_back", "t|110|f|2"},
      {"MovedToTheOtherAndSweptByTheFirst",
       [](R& r) {
         r.known();
         r.reportTo(r.b, 60);
         R::commit(r.b);
         R::sweep(r.a, 100);  // a has not read the report through b
         R::commit(r.a);
         R::refresh(r.a, 101);
         R::sweep(r.a, 102);
         R::commit(r.a);
       },
       "appeared", "t|60|f|2"},
      {"GoneSweptByBoth",
       [](R& r) {
         r.known();
         R::sweep(r.a, 3700);
         R::sweep(r.b, 3700);
         R::commit(r.a);
         R::commit(r.b);
       },
       "appeared gone", ""},
      {"GoneElsewhereWhileReportingHere",
       [](R& r) {
         r.known();
         r.reportTo(r.a, 3000);
         R::commit(r.a);
         R::sweep(r.b, 3700);  // b has not read it
         R::commit(r.b);
       },
       "appeared", "t|3000|f|2"},
      {"GoneAndBackThroughTheOther",
       [](R& r) {
         r.known();
         R::sweep(r.a, 3700);
         R::commit(r.a);
         r.reportTo(r.b, 3710);  // b still holds it, and has not read that it went
         R::commit(r.b);
       },
       "appeared gone appeared", "t|3710|f|2"},
  };
  const std::string url = freshDatabase();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto open = [&url]() {
      auto store = openPostgresFleetStore(url);
      if (!store.ok()) throw std::runtime_error(store.error().message);
      return std::move(store).value();
    };
    R receivers(open, settings_);
    cluster_->psql(databaseOf(url), "TRUNCATE instances, events");  // the case before's
    ASSERT_TRUE(receivers.a.store->load(settings_).ok());
    ASSERT_TRUE(receivers.b.store->load(settings_).ok());
    c.steps(receivers);
    EXPECT_EQ(cluster_->psql(databaseOf(url),
                             "SELECT string_agg(kind, ' ' ORDER BY id) FROM events WHERE"
                             " instance_id = 'i-1'"),
              c.events + "\n");
    EXPECT_EQ(cluster_->psql(databaseOf(url),
                             "SELECT convert_from(instance_type, 'UTF8'), (last_seen_ms -"
                             " 1800000000123) / 1000, marked_stale, reports FROM instances"),
              c.row.empty() ? "" : c.row + "\n");
    // Each receiver, once it has read the database, holds the history as it is recorded.
    TwoReceivers::refresh(receivers.a, 4000);
    std::string held;
    for (const FleetEvent& event : receivers.a.fleet.events(100)) {
      held = std::string(eventKindName(event.kind)) + (held.empty() ? "" : " ") + held;
    }
    EXPECT_EQ(held, c.events);
  }
}

TEST_F(PostgresStoreTest, ADatabaseThatStopsAnsweringHoldsACallNoLongerThanItsDeadline) {
  const std::string url = freshDatabase();
  const PostgresDeadlines deadlines{.connect = 300ms, .statement = 300ms};
  // A server that takes the connection and never says a word.
  testing::LoopbackListener silent;
  const auto connecting = PostgresConnection::open(
      "host=127.0.0.1 port=" + std::to_string(silent.port()) + " dbname=x", deadlines);
  ASSERT_FALSE(connecting.ok());
  EXPECT_EQ(connecting.error().kind, ErrorKind::kTimeout) << connecting.error().message;

  // The store's server process frozen between two commits: the commit gives up at the deadline,
  // the changes are kept, and the next commit connects anew once the server answers again.
  auto store = openPostgresFleetStore(url, deadlines);
  ASSERT_TRUE(store.ok()) << store.error().message;
  const auto backend = static_cast<pid_t>(std::stol(cluster_->psql(
      "postgres", "SELECT pid FROM pg_stat_activity WHERE datname = '" + databaseOf(url) +
                      "' AND application_name = 'nimbrel-receiver'")));
  Fleet fleet(settings_);
  StoreWriter writer(fleet, *store.value(), metrics_);
  fleet.record(report("i-1"), "p", at(kStart));
  testing::LogCapture log;
  ASSERT_EQ(kill(backend, SIGSTOP), 0);
  const bool whileFrozen = writer.commitNow();
  kill(backend, SIGCONT);
  EXPECT_FALSE(whileFrozen);
  EXPECT_TRUE(log.waitFor("no answer within the deadline; the connection is dropped", 1s))
      << log.text();
  // Until the frozen session has seen its end, it holds the writer's lock.
  EXPECT_TRUE(eventually([&writer] { return writer.commitNow(); }));
  EXPECT_EQ(cluster_->psql(databaseOf(url), "SELECT count(*) FROM instances"), "1\n");
}

// A string of several hosts: each host has a connect deadline of its own, so a first host that
// takes the connection and never answers, refuses it, or is not what target_session_attrs asks
// for leaves the next one; the reasons name every host tried and never the password.
TEST_F(PostgresStoreTest, EachHostOfAStringHasADeadlineOfItsOwn) {
  const std::string database = databaseOf(freshDatabase());
  const PostgresDeadlines deadlines{.connect = 300ms, .statement = 2s};
  const testing::LoopbackListener silent;  // takes connections, never says a word
  const int quiet = silent.port();
  const int refusing = testing::freeLoopbackPort();
  const int real = cluster_->port();
  const auto url = [&](const std::vector<int>& ports, const std::string& query) {
    std::string hosts;
    for (const int port : ports) {
      if (!hosts.empty()) hosts += ',';
      hosts += "127.0.0.1:" + std::to_string(port);
    }
    return std::string("postgresql://") + PostgresCluster::kUser + ":" +
           PostgresCluster::kPassword + "@" + hosts + "/" + database +
           (query.empty() ? "" : "?" + query);
  };
  const struct {
    std::string name;
    std::string connection;
    std::string reason;  // a part of the error; none when the real server is reached
    ErrorKind kind = ErrorKind::kOther;
  } cases[] = {
      {"the first host silent", url({quiet, real}, "target_session_attrs=read-write"), ""},
      {"the first host refusing", url({refusing, real}, ""), ""},
      {"host, hostaddr and port lists",
       "host=db1.invalid,db2.invalid hostaddr=127.0.0.1,127.0.0.1 port=" + std::to_string(quiet) +
           "," + std::to_string(real) + " dbname=" + database + " user=" + PostgresCluster::kUser +
           " password=" + PostgresCluster::kPassword,
       ""},
      {"prefer-standby without a standby: every host asked, then any",
       url({quiet, real}, "target_session_attrs=prefer-standby"), ""},
      {"read-only: the primary skipped, the next host silent",
       url({real, quiet}, "target_session_attrs=read-only"),
       "failed: session is not read-only; server at \"127.0.0.1\", port " + std::to_string(quiet) +
           ": no answer within 300 ms"},
      {"no host answers", url({quiet, refusing}, ""), "Connection refused"},
      {"the string's connect_timeout, for one host", url({quiet}, "connect_timeout=2"),
       "no answer within 2000 ms", ErrorKind::kTimeout},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto began = std::chrono::steady_clock::now();
    auto opened = PostgresConnection::open(c.connection, deadlines);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - began);
    if (!c.reason.empty()) {
      ASSERT_FALSE(opened.ok());
      EXPECT_NE(opened.error().message.find(c.reason), std::string::npos) << opened.error().message;
      EXPECT_EQ(opened.error().kind, c.kind) << opened.error().message;
      EXPECT_EQ(opened.error().message.find(PostgresCluster::kPassword), std::string::npos)
          << opened.error().message;
      continue;
    }
    ASSERT_TRUE(opened.ok()) << opened.error().message;
    const auto port = opened.value()->run("SELECT inet_server_port()");
    ASSERT_TRUE(port.ok()) << port.error().message;
    EXPECT_EQ(port.value().number(0, 0), real);
    std::cout << c.name << ": connected in " << took.count() << " ms\n";
  }
}

TEST_F(PostgresStoreTest, TheDatabaseStoppedUnderLoadGetsEverythingWhenItReturns) {
  const std::string url = freshDatabase();
  ReceiverOptions options;
  options.listen = "127.0.0.1:0";
  options.quiet = true;
  ReceiverEnvironment environment = testing::receiverEnvironment();
  auto store = openPostgresFleetStore(url, {.connect = 1s, .statement = 2s});
  ASSERT_TRUE(store.ok()) << store.error().message;
  environment.store = std::move(store).value();
  options.commitPeriod = 50ms;
  testing::LogCapture log;
  auto started = Receiver::start(options, std::move(environment));
  ASSERT_TRUE(started.ok()) << started.error().message;
  Receiver& receiver = *started.value();
  const int port = receiver.port();
  EXPECT_NE(testing::httpGet(port, "/metrics").second.find("\nnimbrel_store_up 1\n"),
            std::string::npos);

  // Reports keep coming, from 300 instances, while the database goes away and comes back.
  std::atomic<bool> loading{true};
  std::atomic<int> sent{0};
  std::thread load([&] {
    for (int n = 0; loading; ++n) {
      receiver.fleet().record(report(numbered("i-", n % 300), "a1", numbered("t", n / 300)), "p",
                              {systemWallClock()(), systemSteadyClock()()});
      sent = n + 1;
      std::this_thread::sleep_for(1ms);
    }
  });
  EXPECT_TRUE(eventually([&] { return sent > 300; }));
  cluster_->stop();
  EXPECT_TRUE(eventually([&] {
    return testing::httpGet(port, "/metrics").second.find("\nnimbrel_store_up 0\n") !=
           std::string::npos;
  }));
  EXPECT_EQ(testing::httpGet(port, "/healthz").second,
            "ok; store down: changes held in memory until it can be written\n");
  const int sentWhileDown = sent;
  EXPECT_TRUE(eventually([&] { return sent > sentWhileDown + 300; }));
  cluster_->start();
  EXPECT_TRUE(eventually([&] {
    return testing::httpGet(port, "/metrics").second.find("\nnimbrel_store_up 1\n") !=
           std::string::npos;
  }));
  EXPECT_EQ(testing::httpGet(port, "/healthz").second, "ok\n");
  loading = false;
  load.join();
  receiver.stop();
  // Logged once when it went, once when it came back.
  std::size_t failures = 0;
  for (const std::string& message : log.messages()) {
    if (message.find("the fleet is kept in memory") != std::string::npos) ++failures;
  }
  EXPECT_EQ(failures, 1U) << log.text();
  EXPECT_TRUE(log.waitFor("store: written again", 1s));

  // Every instance's latest report is in the database.
  const int total = sent;
  started.value().reset();
  auto reopened = openPostgresFleetStore(url);
  ASSERT_TRUE(reopened.ok()) << reopened.error().message;
  auto snapshot = reopened.value()->load(settings_);
  ASSERT_TRUE(snapshot.ok());
  ASSERT_EQ(snapshot.value().instances.size(), 300U);
  std::uint64_t reports = 0;
  for (const auto& [key, record] : snapshot.value().instances) reports += record.reports;
  EXPECT_EQ(reports, static_cast<std::uint64_t>(total));
}

// Over TCP libpq first asks for GSSAPI encryption when it has credentials for it
// (gssencmode=prefer, its default); without any (and without GSSAPI, as in the static receiver) it
// goes on without, and a gssencmode=require stops with libpq's reason.
TEST_F(PostgresStoreTest, OverTcpGssEncryptionIsPreferredAndDoneWithout) {
  const std::string tcp = cluster_->tcpConnection(databaseOf(freshDatabase())) +
                          " password=" + PostgresCluster::kPassword;
  const auto preferred = openPostgresFleetStore(tcp);
  EXPECT_TRUE(preferred.ok()) << preferred.error().message;
  const auto required = openPostgresFleetStore(tcp + " gssencmode=require");
  ASSERT_FALSE(required.ok());
  EXPECT_NE(required.error().message.find("GSSAPI encryption required but was impossible"),
            std::string::npos)
      << required.error().message;
}

#ifdef NIMBREL_RECEIVER_BINARY
TEST_F(PostgresStoreTest, AnSQLiteFleetIsImportedOnceAsItWasKept) {
  const std::string url = freshDatabase();
  testing::TemporaryDirectory directory;
  const std::string file = directory.path() + "/fleet.db";
  std::vector<FleetEvent> kept;
  {
    auto store = openSQLiteFleetStore(file);
    ASSERT_TRUE(store.ok()) << store.error().message;
    FleetSettings ofOneReceiver = settings_;
    ofOneReceiver.sharedStore = false;
    Fleet fleet(ofOneReceiver);
    StoreWriter writer(fleet, *store.value(), metrics_);
    fleet.record(report("i-1", "a1", "t3.micro"), "p1", at(kStart));
    fleet.record(report("i-1", "a1", "t3.large"), "p1", at(kStart + 30s));
    fleet.record(report("i-2", "a2"), "p2", at(kStart + 40s));
    ASSERT_TRUE(writer.commitNow());
    kept = fleet.events(100);
  }
  const auto import = [&](const std::string& sqliteFile) {
    auto importing = std::make_unique<testing::ChildProcess>(std::vector<std::string>{
        NIMBREL_RECEIVER_BINARY, "-db", url, "-import-sqlite", sqliteFile});
    importing->wait(30s);
    return importing;
  };
  const auto first = import(file);
  EXPECT_EQ(first->wait(0ms), 0) << first->errors();
  EXPECT_NE(first->errors().find("-import-sqlite: 2 instances and 3 events imported from " + file),
            std::string::npos)
      << first->errors();
  // Once only: a database that holds a fleet is not added to.
  const auto again = import(file);
  EXPECT_EQ(again->wait(0ms), 1);
  EXPECT_NE(again->errors().find("-import-sqlite: the database already holds a fleet (2 instances,"
                                 " 3 events); nothing imported"),
            std::string::npos)
      << again->errors();

  auto store = openPostgresFleetStore(url);
  ASSERT_TRUE(store.ok()) << store.error().message;
  auto snapshot = store.value()->load(settings_);
  ASSERT_TRUE(snapshot.ok()) << snapshot.error().message;
  ASSERT_EQ(snapshot.value().instances.size(), 2U);
  std::sort(snapshot.value().instances.begin(), snapshot.value().instances.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  const InstanceRecord& firstInstance = snapshot.value().instances[0].second;
  EXPECT_EQ(firstInstance.report.InstanceType, "t3.large");
  EXPECT_EQ(firstInstance.firstSeen, kStart);
  EXPECT_EQ(firstInstance.lastSeen, kStart + 30s);
  EXPECT_EQ(firstInstance.reports, 2U);
  EXPECT_EQ(firstInstance.peer, "p1");
  ASSERT_EQ(snapshot.value().events.size(), kept.size());
  for (std::size_t i = 0; i < kept.size(); ++i) {
    const FleetEvent& expected = kept[kept.size() - 1 - i];  // kept is newest first
    const FleetEvent& got = snapshot.value().events[i];
    EXPECT_EQ(
        std::tie(got.id, got.time, got.accountID, got.instanceID, got.kind, got.before, got.after),
        std::tie(expected.id, expected.time, expected.accountID, expected.instanceID, expected.kind,
                 expected.before, expected.after));
  }
}

TEST_F(PostgresStoreTest, ThePasswordNeverShowsInTheLog) {
  const std::string url = freshDatabase();
  const std::string keyValue =
      cluster_->connection(databaseOf(url)) + " password='" + PostgresCluster::kPassword + "'";
  const std::string wrong = "postgresql://nimbrel:not-the-" +
                            std::string(PostgresCluster::kPassword) + url.substr(url.find('@'));
  // The receiver as operators run it: started, the database stopped under it and started again,
  // stopped; and refused with a wrong password.
  for (const std::string& database : {url, keyValue}) {
    SCOPED_TRACE(database);
    testing::ChildProcess receiver(
        {NIMBREL_RECEIVER_BINARY, "-listen", "127.0.0.1:0", "-quiet", "-db", database});
    ASSERT_TRUE(receiver.waitForErrors("listening on", 30s)) << receiver.errors();
    cluster_->stop();
    ASSERT_TRUE(receiver.waitForErrors("the fleet is kept in memory", 30s)) << receiver.errors();
    cluster_->start();
    ASSERT_TRUE(receiver.waitForErrors("store: written again", 30s)) << receiver.errors();
    receiver.signal(SIGTERM);
    EXPECT_EQ(receiver.wait(30s), 0);
    EXPECT_EQ(receiver.errors().find(PostgresCluster::kPassword), std::string::npos)
        << receiver.errors();
  }
  testing::ChildProcess refused({NIMBREL_RECEIVER_BINARY, "-listen", "127.0.0.1:0", "-db", wrong});
  EXPECT_EQ(refused.wait(30s), 1);
  EXPECT_NE(refused.errors().find("password authentication failed"), std::string::npos)
      << refused.errors();
  EXPECT_NE(refused.errors().find("nimbrel:xxxxx@"), std::string::npos) << refused.errors();
  EXPECT_EQ(refused.errors().find(PostgresCluster::kPassword), std::string::npos)
      << refused.errors();
}

// GSSAPI encryption that is required and cannot be had (no credentials here; the static receiver
// has no GSSAPI at all) stops the start with libpq's reason, before anything is sent: a listener
// that never answers is enough.
TEST(PostgresConnectionTest, RequiredGssEncryptionThatCannotBeHadStopsTheStart) {
  testing::LoopbackListener silent;
  const std::string database = "host=127.0.0.1 port=" + std::to_string(silent.port()) +
                               " user=nimbrel dbname=fleet gssencmode=require";
  testing::ChildProcess refused(
      {NIMBREL_RECEIVER_BINARY, "-listen", "127.0.0.1:0", "-db", database});
  EXPECT_EQ(refused.wait(30s), 1);
  EXPECT_NE(refused.errors().find("GSSAPI encryption required but was impossible"),
            std::string::npos)
      << refused.errors();
}

#ifdef NIMBREL_STATIC
// The static receiver knows no user it runs as (under the unit a DynamicUser= one, which only
// nss-systemd knows): a -db that names none stops the start and says what to name.
TEST(PostgresConnectionTest, TheStaticReceiverAsksForTheUserWhenTheDatabaseNamesNone) {
  testing::LoopbackListener silent;
  testing::ChildProcess refused(
      {NIMBREL_RECEIVER_BINARY, "-listen", "127.0.0.1:0", "-db",
       "host=127.0.0.1 port=" + std::to_string(silent.port()) + " dbname=fleet"},
      {{"PGUSER", ""}});
  EXPECT_EQ(refused.wait(30s), 1);
  EXPECT_NE(refused.errors().find("does not exist (name the database user in -db, user=NAME or"
                                  " postgresql://NAME@HOST/DATABASE, or in PGUSER)"),
            std::string::npos)
      << refused.errors();
}

// Nor has it LDAP: a service that the service file looks up over LDAP is refused before any
// lookup is made.
TEST(PostgresConnectionTest, TheStaticReceiverRefusesAServiceLookedUpOverLdap) {
  testing::TemporaryDirectory directory;
  const std::string services = directory.path() + "/pg_service.conf";
  std::ofstream(services)
      << "[fleet]\nldap://ldap.invalid/dc=example?uniqueMember?one?(cn=fleet)\n";
  testing::ChildProcess refused(
      {NIMBREL_RECEIVER_BINARY, "-listen", "127.0.0.1:0", "-db", "service=fleet user=nimbrel"},
      {{"PGSERVICEFILE", services}});
  EXPECT_EQ(refused.wait(30s), 1);
  EXPECT_NE(refused.errors().find("service=fleet user=nimbrel: could not create LDAP structure"),
            std::string::npos)
      << refused.errors();
}
#endif
#endif

}  // namespace
}  // namespace nimbrel::receiver
