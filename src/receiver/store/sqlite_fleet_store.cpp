#include "receiver/store/sqlite_fleet_store.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <functional>

#include "receiver/fleet/log_line.h"
#include "receiver/store/store_columns.h"
#include "receiver/store/store_lock.h"

namespace nimbrel::receiver {
namespace {

// Written into the file's header (PRAGMA application_id): "Nmbr". A file with another mark, or
// with none and tables of its own, belongs to something else.
constexpr int kApplicationID = 0x4e6d6272;

// Each step takes the file from one version to the next; the first makes a new file.
constexpr std::array<const char*, kSchemaVersion> kMigrations = {
    "CREATE TABLE instances ("
    " account_id TEXT NOT NULL, instance_id TEXT NOT NULL, instance_type TEXT NOT NULL,"
    " region TEXT NOT NULL, public_ipv4 TEXT NOT NULL, user_id TEXT NOT NULL,"
    " launch_time TEXT NOT NULL, report_time TEXT NOT NULL, peer TEXT NOT NULL,"
    " first_seen_ms INTEGER NOT NULL, last_seen_ms INTEGER NOT NULL, reports INTEGER NOT NULL,"
    " marked_stale INTEGER NOT NULL, PRIMARY KEY (account_id, instance_id)) WITHOUT ROWID;"
    "CREATE TABLE events ("
    " id INTEGER PRIMARY KEY, time_ms INTEGER NOT NULL, account_id TEXT NOT NULL,"
    " instance_id TEXT NOT NULL, kind TEXT NOT NULL, before TEXT NOT NULL, after TEXT NOT NULL);"
    "CREATE INDEX events_by_time ON events (time_ms);",
};

// A column's length in bytes, whatever SQLite holds in it.
constexpr std::string_view kByteLength = "length(CAST({} AS BLOB))";

struct CloseDatabase {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Database = std::unique_ptr<sqlite3, CloseDatabase>;

// One prepared statement; values are always bound, never written into the SQL.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql) : db_(db) {
    sqlite3_prepare_v2(db, sql, -1, &statement_, nullptr);
  }
  ~Statement() { sqlite3_finalize(statement_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool ok() const { return statement_ != nullptr; }
  Statement& bind(int index, std::string_view text) {
    sqlite3_bind_text(statement_, index, text.data(), static_cast<int>(text.size()),
                      SQLITE_TRANSIENT);
    return *this;
  }
  Statement& bind(int index, long long number) {
    sqlite3_bind_int64(statement_, index, number);
    return *this;
  }
  // SQLITE_ROW, SQLITE_DONE or an error code.
  int step() { return statement_ ? sqlite3_step(statement_) : sqlite3_errcode(db_); }
  int run() {
    const int result = step();
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
    return result;
  }
  std::string text(int column) const {
    const auto* value = sqlite3_column_text(statement_, column);
    return value ? std::string(reinterpret_cast<const char*>(value),
                               static_cast<std::size_t>(sqlite3_column_bytes(statement_, column)))
                 : std::string();
  }
  long long number(int column) const { return sqlite3_column_int64(statement_, column); }

 private:
  sqlite3* db_;
  sqlite3_stmt* statement_ = nullptr;
};

class SQLiteFleetStore : public FleetStore {
 public:
  SQLiteFleetStore(std::string path, StoreLock lock, Database db)
      : path_(std::move(path)), lock_(std::move(lock)), db_(std::move(db)) {}

  Result<FleetSnapshot> load(const FleetSettings& limits) override {
    // A store that cannot be written now is still loaded, no more than the limits allow.
    if (const Status trimmed = trim(limits); !trimmed.ok()) {
      logLine("store: {}", trimmed.error().message);
    }
    FleetSnapshot snapshot;
    const std::string selectInstances =
        fmt::format("SELECT {} FROM instances WHERE NOT ({}) ORDER BY last_seen_ms DESC LIMIT {}",
                    kInstanceColumns, overLongValues(kByteLength), limits.maxInstances);
    Statement instances(db_.get(), selectInstances.c_str());
    if (!instances.ok()) return failure();
    int result = SQLITE_ROW;
    while ((result = instances.step()) == SQLITE_ROW) {
      snapshot.instances.push_back(
          instanceOfRow([&instances](int column) { return instances.text(column); },
                        [&instances](int column) { return instances.number(column); }));
    }
    if (result != SQLITE_DONE) return failure();
    // The newest events that fit, read newest first and put back in order.
    const std::string selectEvents = fmt::format(
        "SELECT id, time_ms, account_id, instance_id, kind, before, after FROM events"
        " ORDER BY id DESC LIMIT {}",
        limits.maxEvents);
    Statement events(db_.get(), selectEvents.c_str());
    if (!events.ok()) return failure();
    std::size_t bytes = 0;
    while ((result = events.step()) == SQLITE_ROW) {
      // A kind this receiver does not know (a newer one wrote it) is left out of its history.
      const std::optional<EventKind> kind = eventKindNamed(events.text(4));
      if (!kind) continue;
      FleetEvent event{static_cast<std::uint64_t>(events.number(0)),
                       timeOf(events.number(1)),
                       events.text(2),
                       events.text(3),
                       *kind,
                       events.text(5),
                       events.text(6)};
      bytes += eventBytes(event);
      if (bytes > limits.maxEventBytes) break;
      snapshot.events.push_back(std::move(event));
    }
    if (result != SQLITE_DONE && result != SQLITE_ROW) return failure();
    std::reverse(snapshot.events.begin(), snapshot.events.end());
    return snapshot;
  }

  Status commit(const FleetChanges& changes) override {
    return transaction([&] { return writeAll(changes); });
  }

 private:
  Status writeAll(const FleetChanges& changes) {
    const std::string upsertSQL = fmt::format(
        "INSERT OR REPLACE INTO instances ({})"
        " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)",
        kInstanceColumns);
    Statement upsert(db_.get(), upsertSQL.c_str());
    Statement remove(db_.get(), "DELETE FROM instances WHERE account_id = ?1 AND instance_id = ?2");
    Statement event(db_.get(),
                    "INSERT OR REPLACE INTO events (id, time_ms, account_id, instance_id, kind,"
                    " before, after) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
    Statement prune(db_.get(), "DELETE FROM events WHERE id < ?1");
    if (!upsert.ok() || !remove.ok() || !event.ok() || !prune.ok()) return failure();
    for (const auto& [key, record] : changes.upserts) {
      const InstanceRow row = rowOf(record);
      int column = 1;
      for (const std::string_view text : row.texts) upsert.bind(column++, text);
      for (const long long number : row.numbers) upsert.bind(column++, number);
      if (upsert.run() != SQLITE_DONE) return failure();
    }
    for (const InstanceKey& key : changes.removals) {
      if (remove.bind(1, key.first).bind(2, key.second).run() != SQLITE_DONE) return failure();
    }
    for (const FleetEvent& e : changes.events) {
      event.bind(1, static_cast<long long>(e.id)).bind(2, milliseconds(e.time));
      event.bind(3, e.accountID).bind(4, e.instanceID).bind(5, eventKindName(e.kind));
      event.bind(6, e.before).bind(7, e.after);
      if (event.run() != SQLITE_DONE) return failure();
    }
    if (prune.bind(1, static_cast<long long>(changes.firstEventKept)).run() != SQLITE_DONE) {
      return failure();
    }
    return {};
  }

  // Deletes what lies beyond `limits`, in one transaction, and says what went.
  Status trim(const FleetSettings& limits) {
    // The events kept are the newest that fit both the number and the bytes, as the fleet counts
    // them (eventBytes).
    const std::string events = fmt::format(
        "DELETE FROM events WHERE id < (SELECT coalesce(min(id), (SELECT max(id) + 1 FROM events))"
        " FROM (SELECT id,"
        " row_number() OVER newest AS n, sum({} + length(CAST(account_id AS BLOB))"
        " + length(CAST(instance_id AS BLOB)) + length(CAST(kind AS BLOB))"
        " + length(CAST(before AS BLOB)) + length(CAST(after AS BLOB))) OVER newest AS bytes"
        " FROM events WINDOW newest AS (ORDER BY id DESC)) WHERE n <= {} AND bytes <= {})",
        sizeof(FleetEvent), limits.maxEvents, limits.maxEventBytes);
    const std::string steps[] = {
        "DELETE FROM instances WHERE " + overLongValues(kByteLength),
        fmt::format("DELETE FROM instances WHERE (account_id, instance_id) IN (SELECT account_id,"
                    " instance_id FROM (SELECT account_id, instance_id, row_number() OVER"
                    " (PARTITION BY account_id ORDER BY last_seen_ms DESC) AS n FROM instances)"
                    " WHERE n > {})",
                    limits.maxInstancesPerAccount),
        fmt::format("DELETE FROM instances WHERE (account_id, instance_id) IN (SELECT account_id,"
                    " instance_id FROM instances ORDER BY last_seen_ms DESC LIMIT -1 OFFSET {})",
                    limits.maxInstances),
        events,
    };
    std::vector<int> deleted;
    Status trimmed = transaction([&]() -> Status {
      for (const std::string& step : steps) {
        if (!execute(step.c_str())) return failure();
        deleted.push_back(sqlite3_changes(db_.get()));
      }
      return {};
    });
    if (!trimmed.ok()) return trimmed;
    logTrimmed(deleted[0], deleted[1], deleted[2], deleted[3]);
    return {};
  }

  // `body` in one transaction that takes the write lock at once, rolled back when it fails.
  Status transaction(const std::function<Status()>& body) {
    return inTransaction(
        [this](const char* sql) -> Status {
          if (!execute(sql)) return failure();
          return {};
        },
        "BEGIN IMMEDIATE", body);
  }

  bool execute(const char* sql) {
    return sqlite3_exec(db_.get(), sql, nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  Error failure() const {
    return Error{path_ + ": " + sqlite3_errmsg(db_.get()), ErrorKind::kOther};
  }

  std::string path_;
  StoreLock lock_;  // before the connection, so that it is released after it
  Database db_;
};

Error refuse(const std::string& path, const std::string& why) {
  return Error{path + ": " + why + "; left as it is", ErrorKind::kRefused};
}

// One number a pragma reads, or nothing when the file cannot be read as a database.
std::optional<long long> pragmaNumber(sqlite3* db, const char* sql) {
  Statement statement(db, sql);
  if (!statement.ok() || statement.step() != SQLITE_ROW) return std::nullopt;
  return statement.number(0);
}

// Whether the file may be taken: ours and not newer, or a database with nothing in it. Read
// through a connection that cannot write, so that a refused file stays as it was.
Status checkOwnership(const std::string& path) {
  sqlite3* opened = nullptr;
  const int result = sqlite3_open_v2(path.c_str(), &opened, SQLITE_OPEN_READONLY, nullptr);
  Database db(opened);
  if (result != SQLITE_OK) return Error{path + ": " + sqlite3_errmsg(db.get()), ErrorKind::kOther};
  const auto application = pragmaNumber(db.get(), "PRAGMA application_id");
  const auto version = pragmaNumber(db.get(), "PRAGMA user_version");
  const auto objects = pragmaNumber(db.get(), "SELECT count(*) FROM sqlite_master");
  if (!application || !version || !objects) {
    return refuse(
        path, std::string("not a Nimbrel receiver database (") + sqlite3_errmsg(db.get()) + ")");
  }
  if (*application == 0 && *objects == 0) return {};
  if (*application != kApplicationID) return refuse(path, "not a Nimbrel receiver database");
  if (*version > kSchemaVersion) {
    return refuse(path, "written by a newer nimbrel-receiver (schema " + std::to_string(*version) +
                            ", this one knows up to " + std::to_string(kSchemaVersion) + ")");
  }
  return {};
}

}  // namespace

Result<std::unique_ptr<FleetStore>> openSQLiteFleetStore(const std::string& path) {
  Result<StoreLock> lock = StoreLock::take(path);
  if (!lock.ok()) return lock.error();
  // The lock made the file when it was missing: an empty file is taken.
  if (const Status ours = checkOwnership(path); !ours.ok()) return ours.error();
  sqlite3* opened = nullptr;
  const int result =
      sqlite3_open_v2(path.c_str(), &opened, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  Database db(opened);
  if (result != SQLITE_OK) return Error{path + ": " + sqlite3_errmsg(db.get()), ErrorKind::kOther};
  // A writer that finds the file locked waits this long before the batch is tried again.
  sqlite3_busy_timeout(db.get(), 250);
  const auto setUp = [&db, &path](const std::string& sql) -> Status {
    char* message = nullptr;
    if (sqlite3_exec(db.get(), sql.c_str(), nullptr, nullptr, &message) == SQLITE_OK) return {};
    Error failed{path + ": " + (message ? message : sqlite3_errmsg(db.get())), ErrorKind::kOther};
    sqlite3_free(message);
    return failed;
  };
  // WAL: readers never wait for the writer, and a commit is one append. NORMAL: a commit that
  // returned survives the process's end; only a power cut may take the last ones.
  // A file that cannot be written now (read-only, a full disk) is still served from: the writer
  // logs its failures and tries again.
  if (const Status wal = setUp("PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL");
      !wal.ok()) {
    logLine("store: {}", wal.error().message);
  }
  const auto version = pragmaNumber(db.get(), "PRAGMA user_version");
  if (!version) return Error{path + ": " + sqlite3_errmsg(db.get()), ErrorKind::kOther};
  if (*version < kSchemaVersion) {
    std::string migrate = "BEGIN IMMEDIATE;";
    for (long long step = *version; step < kSchemaVersion; ++step) {
      migrate += kMigrations[static_cast<std::size_t>(step)];
    }
    migrate += "PRAGMA application_id = " + std::to_string(kApplicationID) +
               "; PRAGMA user_version = " + std::to_string(kSchemaVersion) + "; COMMIT;";
    if (const Status migrated = setUp(migrate); !migrated.ok()) {
      sqlite3_exec(db.get(), "ROLLBACK", nullptr, nullptr, nullptr);
      return migrated.error();
    }
  }
  return std::unique_ptr<FleetStore>(
      new SQLiteFleetStore(path, std::move(lock).value(), std::move(db)));
}

}  // namespace nimbrel::receiver
