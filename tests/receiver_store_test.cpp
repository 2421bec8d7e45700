// The SQLite store on real files: what a restart restores, what it refuses, a commit that fails.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "sqlite_fleet_store.h"
#include "store_writer.h"
#include "support/log_capture.h"
#include "support/websocket_test_peers.h"

namespace nimbrel::receiver {
namespace {

using namespace std::chrono_literals;

const SystemTime kStart = SystemTime(std::chrono::milliseconds(1'800'000'000'123));

std::string contentsOf(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream bytes;
  bytes << file.rdbuf();
  return bytes.str();
}

void runSQL(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql;
  sqlite3_close(db);
}

class ReceiverStoreTest : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return directory_.path() + "/" + name; }

  testing::TemporaryDirectory directory_;
  FleetSettings settings_{90s, 1h, 24h, 1000, true};
  Metrics metrics_;
};

TEST_F(ReceiverStoreTest, ARestartRestoresTheFleetAsStored) {
  const std::string file = path("fleet.db");
  {
    auto store = openSQLiteFleetStore(file);
    ASSERT_TRUE(store.ok()) << store.error().message;
    Fleet fleet(settings_);
    StoreWriter writer(
        fleet, *store.value(), metrics_, [] { return kStart; }, 1000);
    fleet.record({"i-1", "t3.micro", "u1", "a1", "192.0.2.1", "eu-west-1", "l", "r"}, "p1", kStart);
    fleet.record({"i-'; DROP TABLE instances; --", "t", "u\"", "a1", "", "", "", ""}, "p2", kStart);
    fleet.record({"i-1", "t3.large", "u1", "a1", "192.0.2.1", "eu-west-1", "l", "r2"}, "p3",
                 kStart + 30s);
    ASSERT_TRUE(writer.commitNow());
    fleet.record({"i-3", "t", "u", "a2", "", "", "", ""}, "p", kStart + 40s);
    fleet.sweep(kStart + 3635s);  // i-1 and the other go, i-3 is stale
    ASSERT_TRUE(writer.commitNow());
    EXPECT_EQ(metrics_.storeCommits(), 2U);
    EXPECT_EQ(metrics_.storeErrors(), 0U);
  }
  auto reopened = openSQLiteFleetStore(file);
  ASSERT_TRUE(reopened.ok()) << reopened.error().message;
  auto snapshot = reopened.value()->load();
  ASSERT_TRUE(snapshot.ok()) << snapshot.error().message;
  ASSERT_EQ(snapshot.value().instances.size(), 1U);
  const InstanceRecord& kept = snapshot.value().instances[0].second;
  EXPECT_EQ(kept.report.InstanceID, "i-3");
  EXPECT_EQ(kept.lastSeen, kStart + 40s);
  EXPECT_TRUE(kept.markedStale);
  std::vector<std::string> kinds;
  for (const FleetEvent& event : snapshot.value().events) kinds.push_back(event.kind);
  EXPECT_EQ(kinds, (std::vector<std::string>{"appeared", "appeared", "type_changed", "appeared",
                                             "gone", "gone", "stale"}));
  EXPECT_EQ(snapshot.value().events[2].before, "t3.micro");
  EXPECT_EQ(snapshot.value().events[2].time, kStart + 30s);

  // Restored, the fleet goes on where it stopped: the gone stay counted, ids keep rising.
  Fleet restored(settings_);
  restored.restore(std::move(snapshot).value());
  EXPECT_EQ(restored.counts(kStart + 3636s).gone, 2U);
  EXPECT_EQ(restored.counts(kStart + 3636s).stale, 1U);
}

TEST_F(ReceiverStoreTest, RefusesAFileThatIsNotOursAndLeavesItAsItIs) {
  const std::string text = path("notes.txt");
  std::ofstream(text) << "not a database at all, but someone's notes\n";
  const std::string foreign = path("foreign.db");
  runSQL(foreign, "CREATE TABLE accounts (name TEXT); INSERT INTO accounts VALUES ('x')");
  const std::string newer = path("newer.db");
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
    EXPECT_EQ(contentsOf(c.file), before);
    EXPECT_FALSE(std::filesystem::exists(c.file + "-wal"));
  }
  // An empty file, as a package's post-install may leave, is taken.
  std::ofstream(path("empty.db")).close();
  EXPECT_TRUE(openSQLiteFleetStore(path("empty.db")).ok());
}

TEST_F(ReceiverStoreTest, ACommitThatFailsIsLoggedOnceAndWrittenLater) {
  const std::string file = path("fleet.db");
  auto store = openSQLiteFleetStore(file);
  ASSERT_TRUE(store.ok()) << store.error().message;
  Fleet fleet(settings_);
  StoreWriter writer(
      fleet, *store.value(), metrics_, [] { return kStart; }, 1000);
  // Another process holds the file's write lock, as a backup tool might.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  testing::LogCapture log;
  fleet.record({"i-1", "t", "u", "a1", "", "", "", ""}, "p", kStart);
  EXPECT_FALSE(writer.commitNow());
  fleet.record({"i-2", "t", "u", "a1", "", "", "", ""}, "p", kStart);
  EXPECT_FALSE(writer.commitNow());
  EXPECT_EQ(metrics_.storeErrors(), 2U);
  EXPECT_EQ(log.messages().size(), 1U) << log.text();
  EXPECT_TRUE(log.waitFor("store: " + file + ": database is locked", 1s)) << log.text();
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  EXPECT_TRUE(writer.commitNow());
  EXPECT_TRUE(log.waitFor("store: written again", 1s));
  auto snapshot = store.value()->load();
  ASSERT_TRUE(snapshot.ok());
  EXPECT_EQ(snapshot.value().instances.size(), 2U);
  EXPECT_EQ(snapshot.value().events.size(), 2U);
}

}  // namespace
}  // namespace nimbrel::receiver
