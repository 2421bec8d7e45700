// The SQLite store on real files: what a restart restores, what it refuses, a commit that fails.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "receiver/intake/report_intake.h"
#include "receiver/store/sqlite_fleet_store.h"
#include "receiver/store/store_writer.h"
#include "support/log_capture.h"
#include "support/simulated_clock.h"
#include "support/websocket_test_peers.h"

namespace nimbrel::receiver {
namespace {

using namespace std::chrono_literals;

// Drives the SQLite store on real files in a temporary directory. A Fleet takes reports and sweeps
// at times the test gives, a StoreWriter commits what changed, and load reads the file back into a
// snapshot that a second Fleet can restore. Where the file itself matters, a test opens it with a
// SQLite connection of its own, beside the store or after it has closed. The start time has 123
// odd milliseconds, so a time cut to whole seconds on its way through the file would not compare
// equal.
const SystemTime kStart = SystemTime(std::chrono::milliseconds(1'800'000'000'123));

// A moment at which the two clocks agree.
Moment at(SystemTime wall) {
  // The steady time is given the same distance from its epoch as the wall time, so at(kStart +
  // 30s) is 30 s after at(kStart) on both clocks.
  return {wall,
          SteadyTime(std::chrono::duration_cast<SteadyTime::duration>(wall.time_since_epoch()))};
}

// Binary mode keeps the bytes as they are on disk, for comparing a file before and after. A file
// that cannot be opened gives an empty string.
std::string contentsOf(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream bytes;
  bytes << file.rdbuf();
  return bytes.str();
}

// Uses a plain connection, past the store's own checks; a missing file is created, and sql may
// hold several statements. A failed ASSERT here returns from this helper, not from the test that
// called it.
void runSQL(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql;
  sqlite3_close(db);
}

// GoogleTest builds a new fixture for each test, so the directory, the settings and the counts
// start afresh and a test may change settings_ without touching another.
class ReceiverStoreTest : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return directory_.path() + "/" + name; }

  testing::TemporaryDirectory directory_;
  FleetSettings settings_{.staleAfter = 90s,
                          .forgetAfter = 1h,
                          .history = 24h,
                          .maxEvents = 1000,
                          .trackChanges = true};
  Metrics metrics_;
};

TEST_F(ReceiverStoreTest, ARestartRestoresTheFleetAsStored) {
  const std::string file = path("fleet.db");
  {
    auto store = openSQLiteFleetStore(file);
    ASSERT_TRUE(store.ok()) << store.error().message;
    Fleet fleet(settings_);
    // Declared after the fleet and the store it is given, so it is destroyed before them when the
    // block ends.
    StoreWriter writer(fleet, *store.value(), metrics_);
    fleet.record({"i-1", "t3.micro", "u1", "a1", "192.0.2.1", "eu-west-1", "l", "r"}, "p1",
                 at(kStart));
    // Quotes and a whole statement stand in the values: the commit must store them as text, and
    // the instances table must still be there for the next commit.
    fleet.record({"i-'; DROP TABLE instances; --", "t", "u\"", "a1", "", "", "", ""}, "p2",
                 at(kStart));
    // Same account and instance id as the first report, so this updates that instance; the new
    // type is what makes the type_changed event checked below.
    fleet.record({"i-1", "t3.large", "u1", "a1", "192.0.2.1", "eu-west-1", "l", "r2"}, "p3",
                 at(kStart + 30s));
    ASSERT_TRUE(writer.commitNow());
    fleet.record({"i-3", "t", "u", "a2", "", "", "", ""}, "p", at(kStart + 40s));
    // At 3635 s, i-1 has been silent for 3605 s and the other for 3635 s, both past the hour of
    // forgetAfter. i-3 has been silent for 3595 s: short of the hour, but past the 90 s of
    // staleAfter.
    fleet.sweep(at(kStart + 3635s));  // i-1 and the other go, i-3 is stale
    ASSERT_TRUE(writer.commitNow());
    EXPECT_EQ(metrics_.storeCommits(), 2U);
    EXPECT_EQ(metrics_.storeErrors(), 0U);
  }
  // The block above has closed the first store; while it was open, a second one on the same file
  // would be refused.
  auto reopened = openSQLiteFleetStore(file);
  ASSERT_TRUE(reopened.ok()) << reopened.error().message;
  auto snapshot = reopened.value()->load(settings_);
  ASSERT_TRUE(snapshot.ok()) << snapshot.error().message;
  ASSERT_EQ(snapshot.value().instances.size(), 1U);
  const InstanceRecord& kept = snapshot.value().instances[0].second;
  EXPECT_EQ(kept.report.InstanceID, "i-3");
  EXPECT_EQ(kept.lastSeen, kStart + 40s);
  EXPECT_TRUE(kept.markedStale);
  std::vector<std::string> kinds;
  for (const FleetEvent& event : snapshot.value().events)
    kinds.emplace_back(eventKindName(event.kind));
  // Events of both commits, oldest first. Those of the two forgotten instances stay in the history
  // although their rows are gone.
  EXPECT_EQ(kinds, (std::vector<std::string>{"appeared", "appeared", "type_changed", "appeared",
                                             "gone", "gone", "stale"}));
  EXPECT_EQ(snapshot.value().events[2].before, "t3.micro");
  EXPECT_EQ(snapshot.value().events[2].time, kStart + 30s);

  // Restored, the fleet goes on where it stopped: the gone stay counted, ids keep rising.
  Fleet restored(settings_);
  // The snapshot is moved from here, so the checks that read it have to come before.
  restored.restore(std::move(snapshot).value(), at(kStart + 3636s));
  EXPECT_EQ(restored.counts(at(kStart + 3636s)).gone, 2U);
  EXPECT_EQ(restored.counts(at(kStart + 3636s)).stale, 1U);
}

TEST_F(ReceiverStoreTest, RefusesAFileThatIsNotOursAndLeavesItAsItIs) {
  const std::string text = path("notes.txt");
  std::ofstream(text) << "not a database at all, but someone's notes\n";
  const std::string foreign = path("foreign.db");
  // A valid database with a table but no application_id, so it is refused for what it holds, not
  // for its format.
  runSQL(foreign, "CREATE TABLE accounts (name TEXT); INSERT INTO accounts VALUES ('x')");
  const std::string newer = path("newer.db");
  // With this application_id the refusal is about the version instead: user_version 99 comes back
  // in the error as the schema.
  runSQL(newer,
         "PRAGMA application_id = 1315791474; PRAGMA user_version = 99;"
         "CREATE TABLE instances (x)");
  const struct {
    std::string file;
    std::string error;
  } cases[] = {
      {text, text + ": not a Nimbrel receiver database (file is not a database); left as it is"},
      {foreign, foreign + ": not a Nimbrel receiver database; left as it is"},
      {newer, newer + ": written by a newer nimbrel-receiver (schema 99, this one knows up to 1); "
                      "left as it is"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string before = contentsOf(c.file);
    const auto store = openSQLiteFleetStore(c.file);
    ASSERT_FALSE(store.ok());
    EXPECT_EQ(store.error().message, c.error);
    // Switching a database to write-ahead logging rewrites its header and may leave a -wal file,
    // so the refusal has to come before the store sets anything up.
    EXPECT_EQ(contentsOf(c.file), before);
    EXPECT_FALSE(std::filesystem::exists(c.file + "-wal"));
  }
  // An empty file, as a package's post-install may leave, is taken.
  std::ofstream(path("empty.db")).close();
  // SQLite reads a file of zero bytes as a database with no tables, so there is nothing of anyone
  // else's in it.
  EXPECT_TRUE(openSQLiteFleetStore(path("empty.db")).ok());
}

TEST_F(ReceiverStoreTest, ACommitThatFailsIsLoggedOnceAndWrittenLater) {
  const std::string file = path("fleet.db");
  auto store = openSQLiteFleetStore(file);
  ASSERT_TRUE(store.ok()) << store.error().message;
  Fleet fleet(settings_);
  StoreWriter writer(fleet, *store.value(), metrics_);
  // Another process holds the file's write lock, as a backup tool might.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &other), SQLITE_OK);
  // Takes the write lock at once, without waiting for a first write, so the store's commits fail
  // until the ROLLBACK.
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  testing::LogCapture log;
  fleet.record({"i-1", "t", "u", "a1", "", "", "", ""}, "p", at(kStart));
  EXPECT_FALSE(writer.commitNow());
  // Recorded between two failures: the changes of the failed commit must be kept and joined by
  // this one.
  fleet.record({"i-2", "t", "u", "a1", "", "", "", ""}, "p", at(kStart));
  EXPECT_FALSE(writer.commitNow());
  EXPECT_EQ(metrics_.storeErrors(), 2U);
  EXPECT_TRUE(metrics_.storeDown());
  // Two failures are counted but one message is logged; the next comes when writing works again.
  EXPECT_EQ(log.messages().size(), 1U) << log.text();
  EXPECT_TRUE(log.waitFor("store: " + file + ": database is locked", 1s)) << log.text();
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  EXPECT_TRUE(writer.commitNow());
  EXPECT_TRUE(log.waitFor("store: written again", 1s));
  EXPECT_FALSE(metrics_.storeDown());
  auto snapshot = store.value()->load(settings_);
  ASSERT_TRUE(snapshot.ok());
  // The one commit that succeeds carries both reports, and neither failed try has left a row or an
  // event twice.
  EXPECT_EQ(snapshot.value().instances.size(), 2U);
  EXPECT_EQ(snapshot.value().events.size(), 2U);
}

// The number a query counts.
long long countOf(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sqlite3_stmt* statement = nullptr;
  sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr);
  // If the query cannot be prepared, the statement is null and the step returns an error, so the
  // result is -1, which no count equals.
  const long long count =
      sqlite3_step(statement) == SQLITE_ROW ? sqlite3_column_int64(statement, 0) : -1;
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return count;
}

// Sorted, so that lists from the fleet and from a snapshot compare whatever order they come in,
// and front and back are the lowest and highest id.
std::vector<std::uint64_t> idsOf(const std::vector<FleetEvent>& events) {
  std::vector<std::uint64_t> ids;
  for (const FleetEvent& event : events) ids.push_back(event.id);
  std::sort(ids.begin(), ids.end());
  return ids;
}

TEST_F(ReceiverStoreTest, KeepsWhatTheFleetKeepsHoweverManyEventsComeBetweenTwoCommits) {
  const std::string file = path("fleet.db");
  // Set before the fleet is built from these settings.
  settings_.maxEvents = 5;
  auto store = openSQLiteFleetStore(file);
  ASSERT_TRUE(store.ok()) << store.error().message;
  Fleet fleet(settings_);
  StoreWriter writer(fleet, *store.value(), metrics_);
  fleet.record({"i-1", "t", "u", "a1", "", "", "", ""}, "p", at(kStart));
  fleet.record({"i-2", "t", "u", "a1", "", "", "", ""}, "p", at(kStart));
  ASSERT_TRUE(writer.commitNow());
  // Two instances go, and more events than the history holds come before the next commit.
  fleet.sweep(at(kStart + 1h));
  // Events 1 and 2 are in the file. The sweep adds 3 and 4, both "gone", and this loop adds 5 to
  // 8. A history of five keeps 4 to 8: event 3 is dropped before any commit sees it, and 1 and 2
  // must be deleted from the file.
  for (int i = 3; i <= 6; ++i) {
    fleet.record({"i-" + std::to_string(i), "t", "u", "a1", "", "", "", ""}, "p", at(kStart + 1h));
  }
  ASSERT_TRUE(writer.commitNow());
  const StateCounts counts = fleet.counts(at(kStart + 1h));
  EXPECT_EQ(counts.gone, 1U);  // the first "gone" has left the history

  // The file holds the history as it is, with no gap and nothing older.
  const std::vector<std::uint64_t> held = idsOf(fleet.events(100));
  EXPECT_EQ(countOf(file, "SELECT count(*) FROM events"), 5);
  EXPECT_EQ(countOf(file, "SELECT min(id) FROM events"), static_cast<long long>(held.front()));
  EXPECT_EQ(countOf(file, "SELECT max(id) FROM events"), static_cast<long long>(held.back()));
  auto snapshot = store.value()->load(settings_);
  ASSERT_TRUE(snapshot.ok()) << snapshot.error().message;
  EXPECT_EQ(idsOf(snapshot.value().events), held);
  Fleet restored(settings_);
  restored.restore(std::move(snapshot).value(), at(kStart + 1h));
  const StateCounts again = restored.counts(at(kStart + 1h));
  // The number of gone instances survives the restart because the file holds the same events as
  // the fleet.
  EXPECT_EQ(again.gone, counts.gone);
  EXPECT_EQ(again.reporting, counts.reporting);
}

TEST_F(ReceiverStoreTest, ARestartLoadsNoMoreThanTheLimitsAndTheStoreKeepsNoMore) {
  const std::string file = path("fleet.db");
  {
    auto store = openSQLiteFleetStore(file);
    ASSERT_TRUE(store.ok()) << store.error().message;
    Fleet fleet(settings_);
    StoreWriter writer(fleet, *store.value(), metrics_);
    for (int i = 1; i <= 6; ++i) {
      // One second apart, so that "least recently seen" has one answer; i-1 to i-4 belong to a1,
      // i-5 and i-6 to a2.
      fleet.record({"i-" + std::to_string(i), "t", "u", i <= 4 ? "a1" : "a2", "", "", "", ""}, "p",
                   at(kStart + std::chrono::seconds(i)));
    }
    ASSERT_TRUE(writer.commitNow());
  }
  // Written by a receiver that took any length.
  runSQL(file, "INSERT INTO instances VALUES ('a3', '" + std::string(100000, 'i') +
                   "', 't', 'r', '', 'u', '', '', 'p', 1800000100000, 1800000100000, 1, 0)");
  FleetSettings lower = settings_;
  // The over-long row was seen last of all, so it must go first or it would take a place. Two per
  // account then drops i-1 and i-2 from a1, and three in all drops i-3. Of six events the first
  // two go.
  lower.maxInstances = 3;
  lower.maxInstancesPerAccount = 2;
  lower.maxEvents = 4;
  testing::LogCapture log;
  auto store = openSQLiteFleetStore(file);
  ASSERT_TRUE(store.ok()) << store.error().message;
  auto snapshot = store.value()->load(lower);
  ASSERT_TRUE(snapshot.ok()) << snapshot.error().message;
  std::vector<std::string> ids;
  for (const auto& [key, record] : snapshot.value().instances) ids.push_back(key.second);
  std::sort(ids.begin(), ids.end());
  // The most recently seen, two of a1 and at most three in all.
  EXPECT_EQ(ids, (std::vector<std::string>{"i-4", "i-5", "i-6"}));
  EXPECT_EQ(idsOf(snapshot.value().events), (std::vector<std::uint64_t>{3, 4, 5, 6}));
  // Loading deletes the surplus from the file too, not just from the snapshot.
  EXPECT_EQ(countOf(file, "SELECT count(*) FROM instances"), 3);
  EXPECT_EQ(countOf(file, "SELECT count(*) FROM events"), 4);
  EXPECT_TRUE(
      log.waitFor("store: 1 instances with over-long values, 2 beyond "
                  "-max-instances-per-account, 1 beyond -max-instances (the least recently "
                  "seen) and 2 events beyond the history's limits deleted",
                  1s))
      << log.text();
}

// The delay from a report's receipt to its commit is read on the receiver's own steady clock, the
// one the intake took the report by: here a simulated one, 300 ms on.
TEST_F(ReceiverStoreTest, TheDelayToTheCommitIsReadOnTheReceiversClock) {
  auto store = openSQLiteFleetStore(path("fleet.db"));
  ASSERT_TRUE(store.ok()) << store.error().message;
  testing::SimulatedClock clock;
  const ReceiverOptions options;
  Fleet fleet(settings_);
  ReceiverContext context{
      {options, fleet, metrics_, clock.wallClock(), clock.steadyClock()}, nullptr, true};
  // Given the same steady clock as the context above: the delay is a difference of two readings,
  // which means something on one clock alone.
  StoreWriter writer(fleet, *store.value(), metrics_, clock.steadyClock());
  // Goes through the intake rather than fleet.record, so the time of receipt is read from the
  // context's clock.
  const CheckedReport taken = takeReport(
      context,
      R"({"instance_id":"i-1","instance_type":"t","user_id":"u","account_id":"a1","ipv4":"",)"
      R"("region":"r","launch_time":"","report_time":""})",
      "p");
  ASSERT_TRUE(taken.report) << taken.detail;
  clock.advance(300ms);
  ASSERT_TRUE(writer.commitNow());
  const Metrics::Delays delays = metrics_.delays();
  EXPECT_EQ(delays.count, 1U);
  EXPECT_DOUBLE_EQ(delays.sum, 0.3);
  // Counted in the bucket up to 0.5 s, the first that holds 0.3.
  EXPECT_EQ(delays.buckets[7], 1U);
}

}  // namespace
}  // namespace nimbrel::receiver
