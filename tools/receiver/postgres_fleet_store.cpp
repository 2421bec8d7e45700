/*
 * Keeps the fleet's instances and events in PostgreSQL. Opening connects, migrates the schema,
 * then claims the writer's lock, and only then is a store built around the connection. load trims
 * the tables to the limits and reads them into a snapshot; commit writes one batch of changes in a
 * single transaction, split into statements of bounded size. Both work on the same connection,
 * which commit drops when it breaks and replaces, lock and version check included, before it
 * writes again. load opens no connection itself, so it belongs before the first commit.
 */
#include "postgres_fleet_store.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <functional>

#include "base/logger.h"
#include "store_columns.h"

namespace nimbrel::receiver {
namespace {

// The advisory locks' first key, "Nmbr" (the SQLite file's application ID); the second names the
// lock: one around the schema's check and migration, one held by the receiver that writes.
constexpr int kLockSpace = 0x4e6d6272;
// Taken with pg_advisory_xact_lock, which waits its turn and lets go when the transaction ends.
constexpr int kMigrationLock = 1;
// Taken with pg_try_advisory_lock, which gives up at once if another session has it and otherwise
// lasts as long as the session.
constexpr int kWriterLock = 2;
constexpr std::string_view kApplication = "nimbrel-receiver";

// Each step takes the schema from one version to the next; the first makes it. Texts a report
// carries are bytea: kept exactly as received (a NUL included, which text cannot hold) whatever the
// database's encoding.
constexpr std::array<const char*, kPostgresSchemaVersion> kMigrations = {
    "CREATE TABLE nimbrel_schema (application text NOT NULL, version integer NOT NULL);"
    "INSERT INTO nimbrel_schema VALUES ('nimbrel-receiver', 0);"
    "CREATE TABLE instances ("
    " account_id bytea NOT NULL, instance_id bytea NOT NULL, instance_type bytea NOT NULL,"
    " region bytea NOT NULL, public_ipv4 bytea NOT NULL, user_id bytea NOT NULL,"
    " launch_time bytea NOT NULL, report_time bytea NOT NULL, peer bytea NOT NULL,"
    " first_seen_ms bigint NOT NULL, last_seen_ms bigint NOT NULL, reports bigint NOT NULL,"
    " marked_stale boolean NOT NULL, PRIMARY KEY (account_id, instance_id));"
    "CREATE INDEX instances_by_last_seen ON instances (last_seen_ms);"
    "CREATE TABLE events ("
    " id bigint PRIMARY KEY, time_ms bigint NOT NULL, account_id bytea NOT NULL,"
    " instance_id bytea NOT NULL, kind text NOT NULL, before bytea NOT NULL,"
    " after bytea NOT NULL);",
};

// Given to overLongValues by both load and trim, so that reading skips rows by the same test that
// trimming deletes them. octet_length counts bytes, not characters.
constexpr std::string_view kByteLength = "octet_length({})";

// Rows written by one statement: 13,000 values for instances, within libpq's 65,535.
constexpr std::size_t kRowsPerStatement = 1000;

// "($1::bytea, $2::bigint), ($3::bytea, $4::bigint)" for `rows` rows of `types`.
std::string placeholders(std::size_t rows, const std::vector<std::string_view>& types) {
  std::string text;
  // Runs on from row to row, as the values travel in one flat list: with two types the third row
  // starts at $5.
  std::size_t number = 1;
  for (std::size_t row = 0; row < rows; ++row) {
    text += row == 0 ? "(" : ", (";
    for (std::size_t column = 0; column < types.size(); ++column) {
      text += fmt::format("{}${}::{}", column == 0 ? "" : ", ", number++, types[column]);
    }
    text += ")";
  }
  return text;
}

// The text promises an untouched database, so migrate returns this error only by way of its
// rollback.
Error refuse(const std::string& shown, const std::string& why) {
  return Error{shown + ": " + why + "; left as it is", ErrorKind::kRefused};
}

// Takes the writer's lock on a new connection and checks that the schema is still this one.
Status claim(PostgresConnection& connection) {
  // Reads nimbrel_schema, so on an empty database migrate has to come first. The lock belongs to
  // the session: a caller that gives up after a failure here has to drop the connection too, or
  // the lock stays taken.
  const Result<PostgresRows> taken = connection.run(
      fmt::format("SELECT pg_try_advisory_lock({}, {}), (SELECT max(version) FROM nimbrel_schema)",
                  kLockSpace, kWriterLock));
  if (!taken.ok()) return taken.error();
  // The boolean reads as a number, 0 when another session holds the lock.
  if (taken.value().number(0, 0) == 0) {
    return Error{connection.shown() + ": in use by another nimbrel-receiver", ErrorKind::kRefused};
  }
  // At opening migrate has just settled the version. On a reconnect it may have moved, since
  // another receiver can have migrated the database while this one was cut off, and the statements
  // below fit only their own version.
  if (taken.value().number(0, 1) != kPostgresSchemaVersion) {
    return Error{connection.shown() + ": the schema is no longer version " +
                     std::to_string(kPostgresSchemaVersion),
                 ErrorKind::kOther};
  }
  return {};
}

// Invariant: a connection gets into db_ only after claim accepted it, so nothing is written
// without the writer's lock or to another schema version.
class PostgresFleetStore : public FleetStore {
 public:
  PostgresFleetStore(std::string connection, PostgresDeadlines deadlines,
                     std::unique_ptr<PostgresConnection> open)
      : connection_(std::move(connection)), deadlines_(deadlines), db_(std::move(open)) {}

  Result<FleetSnapshot> load(const FleetSettings& limits) override {
    // A failed trim is logged and does not stop the load. The queries below therefore apply the
    // value lengths, the number of instances and the event limits again.
    if (const Status trimmed = trim(limits); !trimmed.ok()) {
      logLine("store: {}", trimmed.error().message);
    }
    // Sorted by last_seen_ms, newest first, so that LIMIT cuts off the instances that have been
    // silent longest.
    const Result<PostgresRows> instances = db_->run(fmt::format(
        "SELECT account_id, instance_id, instance_type, region, public_ipv4, user_id, launch_time,"
        " report_time, peer, first_seen_ms, last_seen_ms, reports, marked_stale FROM instances"
        " WHERE NOT ({}) ORDER BY last_seen_ms DESC LIMIT {}",
        overLongValues(kByteLength), limits.maxInstances));
    if (!instances.ok()) return instances.error();
    FleetSnapshot snapshot;
    const PostgresRows& rows = instances.value();
    for (int row = 0; row < rows.size(); ++row) {
      InstanceRecord record;
      record.report.AccountID = rows.bytes(row, 0);
      record.report.InstanceID = rows.bytes(row, 1);
      record.report.InstanceType = rows.bytes(row, 2);
      record.report.Region = rows.bytes(row, 3);
      record.report.IPv4 = rows.bytes(row, 4);
      record.report.UserID = rows.bytes(row, 5);
      record.report.LaunchTime = rows.bytes(row, 6);
      record.report.ReportTime = rows.bytes(row, 7);
      record.peer = rows.bytes(row, 8);
      // The columns hold milliseconds, as writeAll stores them with milliseconds().
      record.firstSeen = timeOf(rows.number(row, 9));
      record.lastSeen = timeOf(rows.number(row, 10));
      record.reports = static_cast<std::uint64_t>(rows.number(row, 11));
      record.markedStale = rows.number(row, 12) != 0;
      // Copied out before the record is moved on the next line; the key's two texts stay in the
      // report as well.
      InstanceKey key{record.report.AccountID, record.report.InstanceID};
      snapshot.instances.emplace_back(std::move(key), std::move(record));
    }
    // The newest events that fit, read newest first (by the primary key's index) and put back in
    // order.
    const Result<PostgresRows> events = db_->run(
        fmt::format("SELECT id, time_ms, account_id, instance_id, convert_to(kind, 'UTF8'), before,"
                    " after FROM events ORDER BY id DESC LIMIT {}",
                    limits.maxEvents));
    if (!events.ok()) return events.error();
    std::size_t bytes = 0;
    for (int row = 0; row < events.value().size(); ++row) {
      const PostgresRows& e = events.value();
      FleetEvent event{static_cast<std::uint64_t>(e.number(row, 0)),
                       timeOf(e.number(row, 1)),
                       e.bytes(row, 2),
                       e.bytes(row, 3),
                       e.bytes(row, 4),
                       e.bytes(row, 5),
                       e.bytes(row, 6)};
      bytes += eventBytes(event);
      // Stops at the first event that goes over, so the events kept are an unbroken run up to the
      // newest. With a limit of 1000 and sizes 400, 500, 200 and 50 from the newest back, the
      // totals are 400, 900 and 1100: two events stay, and the last is not tried although it would
      // fit. A total of exactly 1000 is still accepted.
      if (bytes > limits.maxEventBytes) break;
      snapshot.events.push_back(std::move(event));
    }
    std::reverse(snapshot.events.begin(), snapshot.events.end());
    return snapshot;
  }

  Status commit(const FleetChanges& changes) override {
    // Reconnecting happens here and not on a timer, so while the database is away each commit
    // makes one attempt and returns its error.
    if (Status connected = connect(); !connected.ok()) return connected;
    // All or nothing: after an error the caller can hand in the same changes again. That holds
    // even if COMMIT took effect and only its answer was lost, because the inserts overwrite rows
    // with equal keys and the deletes find nothing left to do.
    Status written = transaction([this, &changes] { return writeAll(changes); });
    // Only a lost connection is dropped. An error from a statement leaves the session usable, and
    // the writer's lock with it.
    if (!written.ok() && db_->broken()) db_.reset();
    return written;
  }

 private:
  // A new connection when the last one was lost, with the writer's lock.
  Status connect() {
    if (db_ && !db_->broken()) return {};
    // The old session goes before the new one asks for the writer's lock, which it might otherwise
    // still hold. If the server has not yet noticed that the old session ended, claim is refused
    // and the next commit tries again.
    db_.reset();
    Result<std::unique_ptr<PostgresConnection>> opened =
        PostgresConnection::open(connection_, deadlines_);
    if (!opened.ok()) return opened.error();
    if (Status claimed = claim(*opened.value()); !claimed.ok()) return claimed;
    // Set last: when open or claim fails, db_ stays empty and the new connection goes away with
    // this call.
    db_ = std::move(opened).value();
    return {};
  }

  // `body` in one transaction, rolled back when it fails.
  Status transaction(const std::function<Status()>& body) {
    // Nothing has begun when BEGIN fails, so there is nothing to roll back.
    if (Result<PostgresRows> begun = db_->run("BEGIN"); !begun.ok()) return begun.error();
    Status done = body();
    if (done.ok()) {
      if (Result<PostgresRows> committed = db_->run("COMMIT"); !committed.ok()) {
        done = committed.error();
      }
    }
    // On a broken connection the server abandons the transaction by itself. The result of ROLLBACK
    // is ignored so that the caller gets the error that caused it; after a failed COMMIT it may
    // find no transaction open, which PostgreSQL answers with a mere warning.
    if (!done.ok() && !db_->broken()) (void)db_->run("ROLLBACK");
    return done;
  }

  // Runs `sql` once for every kRowsPerStatement of `items`, `sql` given the placeholders of the
  // rows and `add` the values of one.
  template <typename Items, typename Add>
  Status inChunks(const Items& items, const std::vector<std::string_view>& types,
                  const std::function<std::string(const std::string&)>& sql, Add add) {
    // 2,500 items make three statements, of 1,000, 1,000 and 500 rows. Without items no statement
    // runs, which matters because VALUES with no rows is a syntax error.
    auto item = items.begin();
    while (item != items.end()) {
      // Fresh for every statement, since placeholders() starts again at $1.
      std::vector<PostgresValue> values;
      std::size_t rows = 0;
      // `add` has to append exactly one value for each of `types`, in that order; otherwise the
      // placeholders and the values no longer match. `item` is not reset, so the next statement
      // carries on where this one ended.
      for (; item != items.end() && rows < kRowsPerStatement; ++item, ++rows) add(*item, values);
      if (Result<PostgresRows> ran = db_->run(sql(placeholders(rows, types)), values); !ran.ok()) {
        return ran.error();
      }
    }
    return {};
  }

  Status writeAll(const FleetChanges& changes) {
    // Runs inside commit's transaction, so an early return undoes the steps before it. Upserts
    // come before removals: a key found in both ends up deleted.
    Status upserted = inChunks(
        changes.upserts,
        {"bytea", "bytea", "bytea", "bytea", "bytea", "bytea", "bytea", "bytea", "bytea", "bigint",
         "bigint", "bigint", "boolean"},
        [](const std::string& rows) {
          // The column list, the types above and the order in which the values are added below
          // have to agree, thirteen of each. PostgreSQL rejects an ON CONFLICT DO UPDATE that
          // would change one row twice, so a key may occur only once in a statement.
          return "INSERT INTO instances (account_id, instance_id, instance_type, region,"
                 " public_ipv4, user_id, launch_time, report_time, peer, first_seen_ms,"
                 " last_seen_ms, reports, marked_stale) VALUES " +
                 rows +
                 " ON CONFLICT (account_id, instance_id) DO UPDATE SET"
                 " instance_type = excluded.instance_type, region = excluded.region,"
                 " public_ipv4 = excluded.public_ipv4, user_id = excluded.user_id,"
                 " launch_time = excluded.launch_time, report_time = excluded.report_time,"
                 " peer = excluded.peer, first_seen_ms = excluded.first_seen_ms,"
                 " last_seen_ms = excluded.last_seen_ms, reports = excluded.reports,"
                 " marked_stale = excluded.marked_stale";
        },
        [](const auto& upsert, std::vector<PostgresValue>& values) {
          const auto& [key, record] = upsert;
          const InstanceMetadata& report = record.report;
          // The first two columns come from the key and not from the report; load rebuilds the key
          // from them.
          for (const std::string* text :
               {&key.first, &key.second, &report.InstanceType, &report.Region, &report.IPv4,
                &report.UserID, &report.LaunchTime, &report.ReportTime, &record.peer}) {
            values.push_back(bytesValue(*text));
          }
          values.push_back(numberValue(milliseconds(record.firstSeen)));
          values.push_back(numberValue(milliseconds(record.lastSeen)));
          values.push_back(numberValue(static_cast<long long>(record.reports)));
          // PostgreSQL takes 1 and 0 as input for a boolean.
          values.push_back(numberValue(record.markedStale ? 1 : 0));
        });
    if (!upserted.ok()) return upserted;
    Status removed = inChunks(
        changes.removals, {"bytea", "bytea"},
        [](const std::string& rows) {
          // Keys without a row are passed over, so an instance that was never stored can be
          // removed without an error.
          return "DELETE FROM instances WHERE (account_id, instance_id) IN (VALUES " + rows + ")";
        },
        [](const InstanceKey& key, std::vector<PostgresValue>& values) {
          values.push_back(bytesValue(key.first));
          values.push_back(bytesValue(key.second));
        });
    if (!removed.ok()) return removed;
    Status added = inChunks(
        changes.events, {"bigint", "bigint", "bytea", "bytea", "text", "bytea", "bytea"},
        [](const std::string& rows) {
          // Ids are given by the fleet and not by a sequence. Writing an id again replaces its
          // row, which lets a repeated batch through where a plain INSERT would fail on the
          // primary key.
          return "INSERT INTO events (id, time_ms, account_id, instance_id, kind, before, after)"
                 " VALUES " +
                 rows +
                 " ON CONFLICT (id) DO UPDATE SET time_ms = excluded.time_ms,"
                 " account_id = excluded.account_id, instance_id = excluded.instance_id,"
                 " kind = excluded.kind, before = excluded.before, after = excluded.after";
        },
        [](const FleetEvent& e, std::vector<PostgresValue>& values) {
          values.push_back(numberValue(static_cast<long long>(e.id)));
          values.push_back(numberValue(milliseconds(e.time)));
          values.push_back(bytesValue(e.accountID));
          values.push_back(bytesValue(e.instanceID));
          // The one text column here, so it does not go through bytesValue like its bytea
          // neighbours.
          values.push_back({e.kind, false});
          values.push_back(bytesValue(e.before));
          values.push_back(bytesValue(e.after));
        });
    if (!added.ok()) return added;
    // Comes after the insert, so that events of this same batch that are already too old go as
    // well. With firstEventKept at 501, event 500 is deleted and 501 stays.
    const Result<PostgresRows> pruned =
        db_->run("DELETE FROM events WHERE id < $1::bigint",
                 {numberValue(static_cast<long long>(changes.firstEventKept))});
    if (!pruned.ok()) return pruned.error();
    return {};
  }

  // Deletes what lies beyond `limits`, in one transaction, and says what went.
  Status trim(const FleetSettings& limits) {
    // The events kept are the newest that fit both the number and the bytes, as the fleet counts
    // them (eventBytes).
    const std::string steps[] = {
        "DELETE FROM instances WHERE " + overLongValues(kByteLength),
        fmt::format("DELETE FROM instances WHERE (account_id, instance_id) IN (SELECT account_id,"
                    " instance_id FROM (SELECT account_id, instance_id, row_number() OVER"
                    " (PARTITION BY account_id ORDER BY last_seen_ms DESC) AS n FROM instances)"
                    " AS ranked WHERE n > {})",
                    limits.maxInstancesPerAccount),
        fmt::format("DELETE FROM instances WHERE (account_id, instance_id) IN (SELECT account_id,"
                    " instance_id FROM instances ORDER BY last_seen_ms DESC OFFSET {})",
                    limits.maxInstances),
        fmt::format(
            "DELETE FROM events WHERE id < (SELECT coalesce(min(id), (SELECT max(id) + 1 FROM"
            " events)) FROM (SELECT id, row_number() OVER newest AS n, sum({} +"
            " octet_length(account_id) + octet_length(instance_id) + octet_length(kind) +"
            " octet_length(before) + octet_length(after)) OVER newest AS bytes FROM events"
            " WINDOW newest AS (ORDER BY id DESC)) AS kept WHERE n <= {} AND bytes <= {})",
            sizeof(FleetEvent), limits.maxEvents, limits.maxEventBytes),
    };
    // The last step looks for the oldest id that still fits and deletes what is below it. Both the
    // row number and the running sum of bytes grow from the newest event back, so those that fit
    // have no gap: with ids 7 to 11, room for 3 events and bytes to spare, 9 is the oldest kept
    // and 7 and 8 go. When not even the newest fits, min(id) is null and max(id) + 1 takes its
    // place, which deletes them all. In an empty table both are null and nothing is deleted.
    std::vector<long long> deleted;
    // The order counts, as each step sees what the one before left. With 2 instances allowed per
    // account and 3 in total, accounts holding 4 and 2 are first cut to 2 and 2, and then the one
    // of these four seen longest ago goes.
    Status done = transaction([this, &steps, &deleted]() -> Status {
      for (const std::string& step : steps) {
        const Result<PostgresRows> ran = db_->run(step);
        if (!ran.ok()) return ran.error();
        deleted.push_back(ran.value().affected());
      }
      return {};
    });
    if (!done.ok()) return done;
    // Reached only when all four steps ran, so the four counts exist. They are passed by position:
    // over-long values, per account, in total, events; reordering the steps would mislabel the
    // log.
    logTrimmed(deleted[0], deleted[1], deleted[2], deleted[3]);
    return {};
  }

  // Kept with the deadlines so that connect can open the same database again.
  std::string connection_;
  PostgresDeadlines deadlines_;
  std::unique_ptr<PostgresConnection> db_;  // none while the database cannot be reached
};

// Whether the schema may be taken, and takes it forward to this version: in one transaction under
// the migration lock, so that of receivers started together one migrates and the others find it
// done. A refusal changes nothing.
Status migrate(PostgresConnection& db) {
  if (Result<PostgresRows> begun = db.run("BEGIN"); !begun.ok()) return begun.error();
  // Ends the transaction, and with it the migration lock, then hands back the error it was given.
  // Every failure after BEGIN leaves through here.
  const auto rollback = [&db](Error failed) -> Status {
    if (!db.broken()) (void)db.run("ROLLBACK");
    return failed;
  };
  // Waits until another receiver's migration has ended. It has to come before the look at the
  // schema, or two receivers could both find it empty and both create the tables.
  const Result<PostgresRows> locked =
      db.run(fmt::format("SELECT pg_advisory_xact_lock({}, {})", kLockSpace, kMigrationLock));
  if (!locked.ok()) return rollback(locked.error());
  // Counts tables, partitioned tables, views, materialized views, foreign tables and sequences in
  // the current schema. to_regclass gives null for a missing table where a plain query would fail
  // and spoil the transaction; quote_ident keeps schema names that need quotes working.
  const Result<PostgresRows> found = db.run(
      "SELECT (SELECT count(*) FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace"
      " WHERE n.nspname = current_schema() AND c.relkind IN ('r', 'p', 'v', 'm', 'f', 'S')),"
      " to_regclass(quote_ident(current_schema()) || '.nimbrel_schema') IS NOT NULL");
  if (!found.ok()) return rollback(found.error());
  const long long objects = found.value().number(0, 0);
  const bool marked = found.value().number(0, 1) != 0;
  // Stays 0 for an empty schema, which makes the migrations start with the first.
  long long version = 0;
  // Other things without the marker table mean that the schema belongs to something else. An empty
  // one passes, to be filled below.
  if (!marked && objects > 0) {
    return rollback(refuse(db.shown(),
                           "not a Nimbrel receiver database (its schema holds tables"
                           " of something else)"));
  }
  if (marked) {
    const Result<PostgresRows> mark =
        db.run("SELECT convert_to(application, 'UTF8'), version::bigint FROM nimbrel_schema");
    if (!mark.ok()) return rollback(mark.error());
    // A table called nimbrel_schema is not proof enough: it has to hold exactly one row, with this
    // application's name.
    if (mark.value().size() != 1 || mark.value().bytes(0, 0) != kApplication) {
      return rollback(refuse(db.shown(), "not a Nimbrel receiver database"));
    }
    version = mark.value().number(0, 1);
    if (version > kPostgresSchemaVersion) {
      return rollback(refuse(db.shown(), "written by a newer nimbrel-receiver (schema " +
                                             std::to_string(version) + ", this one knows up to " +
                                             std::to_string(kPostgresSchemaVersion) + ")"));
    }
  }
  if (version < kPostgresSchemaVersion) {
    std::string steps;
    // The index is the version a step starts from: kMigrations[0] leads from 0 to 1. A new step
    // therefore goes at the end of the array, together with a higher kPostgresSchemaVersion.
    for (long long step = version; step < kPostgresSchemaVersion; ++step) {
      steps += kMigrations[static_cast<std::size_t>(step)];
    }
    // The first step inserts its row with version 0, so even a new database gets its real version
    // from this line.
    steps += "UPDATE nimbrel_schema SET version = " + std::to_string(kPostgresSchemaVersion);
    // PostgreSQL rolls back CREATE TABLE like any other change, so a step that fails halfway
    // leaves no tables behind.
    if (const Status migrated = db.runScript(steps); !migrated.ok()) {
      return rollback(migrated.error());
    }
  }
  if (Result<PostgresRows> committed = db.run("COMMIT"); !committed.ok()) {
    return rollback(committed.error());
  }
  return {};
}

}  // namespace

Result<std::unique_ptr<FleetStore>> openPostgresFleetStore(const std::string& connection,
                                                           PostgresDeadlines deadlines) {
  Result<std::unique_ptr<PostgresConnection>> opened =
      PostgresConnection::open(connection, deadlines);
  if (!opened.ok()) return opened.error();
  // Before claim, which reads the table that migrate creates.
  if (const Status ours = migrate(*opened.value()); !ours.ok()) return ours.error();
  if (Status claimed = claim(*opened.value()); !claimed.ok()) return claimed.error();
  return std::unique_ptr<FleetStore>(
      new PostgresFleetStore(connection, deadlines, std::move(opened).value()));
}

}  // namespace nimbrel::receiver
