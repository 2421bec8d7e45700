#include "receiver/store/postgres/postgres_fleet_store.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <set>

#include "receiver/fleet/log_line.h"
#include "receiver/fleet/row_decision.h"
#include "receiver/store/postgres/postgres_schema.h"
#include "receiver/store/store_columns.h"

namespace nimbrel::receiver {
namespace {

constexpr std::string_view kByteLength = "octet_length({})";

const std::vector<std::string_view> kInstanceTypes = {
    "bytea", "bytea", "bytea",  "bytea",  "bytea",  "bytea",  "bytea",
    "bytea", "bytea", "bigint", "bigint", "bigint", "boolean"};
constexpr const char* kEventColumns =
    "id, time_ms, account_id, instance_id, convert_to(kind, 'UTF8'), before, after";

// Rows written by one statement: 13,000 values for instances, within libpq's 65,535.
constexpr std::size_t kRowsPerStatement = 1000;

// A commit that the database chose to end for a deadlock with another receiver's is tried again
// at once, up to this many times in all.
constexpr int kCommitTries = 3;
constexpr std::string_view kDeadlock = "40P01";

// "($1::bytea, $2::bigint), ($3::bytea, $4::bigint)" for `rows` rows of `types`.
std::string placeholders(std::size_t rows, const std::vector<std::string_view>& types) {
  std::string text;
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

// An instance row of kInstanceColumns.
std::pair<InstanceKey, InstanceRecord> instanceOf(const PostgresRows& rows, int row) {
  return instanceOfRow([&rows, row](int column) { return rows.bytes(row, column); },
                       [&rows, row](int column) { return rows.number(row, column); });
}

// An event row of kEventColumns; nothing for a kind this receiver does not know (a newer one
// wrote it), which is left out of its history.
std::optional<FleetEvent> eventOf(const PostgresRows& rows, int row) {
  const std::optional<EventKind> kind = eventKindNamed(rows.bytes(row, 4));
  if (!kind) return std::nullopt;
  return FleetEvent{static_cast<std::uint64_t>(rows.number(row, 0)),
                    timeOf(rows.number(row, 1)),
                    rows.bytes(row, 2),
                    rows.bytes(row, 3),
                    *kind,
                    rows.bytes(row, 5),
                    rows.bytes(row, 6),
                    {}};
}

class PostgresFleetStore : public FleetStore {
 public:
  PostgresFleetStore(std::string connection, PostgresDeadlines deadlines,
                     std::unique_ptr<PostgresConnection> open)
      : connection_(std::move(connection)), deadlines_(deadlines), db_(std::move(open)) {}

  Result<FleetSnapshot> load(const FleetSettings& limits) override {
    if (const Status trimmed = trim(limits); !trimmed.ok()) {
      logLine("store: {}", trimmed.error().message);
    }
    FleetSnapshot snapshot;
    // The newest events that fit, read newest first (by the primary key's index) and put back in
    // order.
    std::optional<PostgresRows> events;
    const Status read = readSnapshot(*db_, [&]() -> Status {
      const Result<PostgresRows> instances = db_->run(
          fmt::format("SELECT {} FROM instances WHERE NOT ({}) ORDER BY last_seen_ms DESC LIMIT {}",
                      kInstanceColumns, overLongValues(kByteLength), limits.maxInstances));
      if (!instances.ok()) return instances.error();
      for (int row = 0; row < instances.value().size(); ++row) {
        snapshot.instances.push_back(instanceOf(instances.value(), row));
      }
      Result<PostgresRows> newest = db_->run(fmt::format(
          "SELECT {} FROM events ORDER BY id DESC LIMIT {}", kEventColumns, limits.maxEvents));
      if (!newest.ok()) return newest.error();
      events.emplace(std::move(newest).value());
      return {};
    });
    if (!read.ok()) return read.error();
    std::size_t bytes = 0;
    for (int row = 0; row < events->size(); ++row) {
      std::optional<FleetEvent> event = eventOf(*events, row);
      if (!event) continue;
      bytes += eventBytes(*event);
      if (bytes > limits.maxEventBytes) break;
      snapshot.events.push_back(std::move(*event));
    }
    std::reverse(snapshot.events.begin(), snapshot.events.end());
    return snapshot;
  }

  Status commit(const FleetChanges& changes) override {
    Status written;
    for (int attempt = 0; attempt < kCommitTries; ++attempt) {
      if (Status connected = connect(db_); !connected.ok()) return connected;
      written = transaction(*db_, [this, &changes] { return writeAll(changes); });
      if (written.ok() || db_->broken() || db_->refusedState() != kDeadlock) break;
    }
    if (!written.ok() && db_ && db_->broken()) db_.reset();
    return written;
  }

  bool shared() const override { return true; }

  Result<FleetSnapshot> changes() override {
    Status connected = connect(reader_);
    FleetSnapshot update;
    if (connected.ok()) {
      connected = readSnapshot(*reader_, [&]() -> Status {
        const std::vector<PostgresValue> since = {numberValue(static_cast<long long>(readFrom_))};
        const Result<PostgresRows> instances =
            reader_->run(fmt::format("SELECT {} FROM instances WHERE written >= $1::text::xid8",
                                     kInstanceColumns),
                         since);
        if (!instances.ok()) return instances.error();
        for (int row = 0; row < instances.value().size(); ++row) {
          update.instances.push_back(instanceOf(instances.value(), row));
        }
        const Result<PostgresRows> events = reader_->run(
            fmt::format("SELECT {} FROM events WHERE written >= $1::text::xid8 ORDER BY id",
                        kEventColumns),
            since);
        if (!events.ok()) return events.error();
        for (int row = 0; row < events.value().size(); ++row) {
          if (std::optional<FleetEvent> event = eventOf(events.value(), row)) {
            update.events.push_back(std::move(*event));
          }
        }
        return {};
      });
    }
    if (!connected.ok()) {
      if (reader_ && reader_->broken()) reader_.reset();
      return connected.error();
    }
    return update;
  }

 private:
  // A new connection when the last one was lost.
  Status connect(std::unique_ptr<PostgresConnection>& db) {
    if (db && !db->broken()) return {};
    db.reset();
    Result<std::unique_ptr<PostgresConnection>> opened =
        PostgresConnection::open(connection_, deadlines_);
    if (!opened.ok()) return opened.error();
    if (Status checked = checkPostgresSchema(*opened.value()); !checked.ok()) return checked;
    db = std::move(opened).value();
    return {};
  }

  // `body` in one transaction, rolled back when it fails.
  static Status transaction(PostgresConnection& db, const std::function<Status()>& body,
                            const char* begin = "BEGIN") {
    return inTransaction(
        [&db](const char* sql) -> Status {
          if (Result<PostgresRows> ran = db.run(sql); !ran.ok()) return ran.error();
          return {};
        },
        begin, body, [&db] { return !db.broken(); });
  }

  // `read` in one snapshot of the database, after which what the next changes() reads is
  // everything written by the transactions that this snapshot does not show as finished: those
  // still open may commit rows that it does not see, in any order, so every row they may write is
  // read (again) next time, and a row seen twice changes nothing the second time.
  Status readSnapshot(PostgresConnection& db, const std::function<Status()>& read) {
    std::uint64_t oldestOpen = 0;
    Status done = transaction(
        db,
        [&]() -> Status {
          const Result<PostgresRows> snapshot =
              db.run("SELECT pg_snapshot_xmin(pg_current_snapshot())::text::bigint");
          if (!snapshot.ok()) return snapshot.error();
          oldestOpen = static_cast<std::uint64_t>(snapshot.value().number(0, 0));
          return read();
        },
        "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY");
    if (done.ok()) readFrom_ = oldestOpen;
    return done;
  }

  // Runs `sql` once for every kRowsPerStatement of `items`, `sql` given the placeholders of the
  // rows and `add` the values of one; `read`, when given, takes each statement's rows.
  template <typename Items, typename Add>
  Status inChunks(const Items& items, const std::vector<std::string_view>& types,
                  const std::function<std::string(const std::string&)>& sql, Add add,
                  const std::function<void(const PostgresRows&)>& read = {}) {
    auto item = items.begin();
    while (item != items.end()) {
      std::vector<PostgresValue> values;
      std::size_t rows = 0;
      for (; item != items.end() && rows < kRowsPerStatement; ++item, ++rows) add(*item, values);
      const Result<PostgresRows> ran = db_->run(sql(placeholders(rows, types)), values);
      if (!ran.ok()) return ran.error();
      if (read) read(ran.value());
    }
    return {};
  }

  static void addKey(const InstanceKey& key, std::vector<PostgresValue>& values) {
    values.push_back(bytesValue(key.first));
    values.push_back(bytesValue(key.second));
  }

  static void addInstance(const std::pair<const InstanceKey, InstanceRecord>& instance,
                          std::vector<PostgresValue>& values) {
    const InstanceRow row = rowOf(instance.second);
    for (const std::string_view text : row.texts) values.push_back(bytesValue(text));
    for (const long long number : row.numbers) values.push_back(numberValue(number));
  }

  // An event's values but its number.
  static void addEvent(const FleetEvent& e, std::vector<PostgresValue>& values) {
    values.push_back(numberValue(milliseconds(e.time)));
    values.push_back(bytesValue(e.accountID));
    values.push_back(bytesValue(e.instanceID));
    values.push_back({std::string(eventKindName(e.kind)), false});
    values.push_back(bytesValue(e.before));
    values.push_back(bytesValue(e.after));
  }

  // Locks the rows of `keys` (in the order of the keys, as every receiver does, so that two
  // commits do not wait for each other) and adds them to `rows`.
  Status lockRows(const std::set<InstanceKey>& keys, std::map<InstanceKey, RowDecision>& rows) {
    return inChunks(
        keys, {"bytea", "bytea"},
        [](const std::string& values) {
          return fmt::format(
              "SELECT {} FROM instances WHERE (account_id, instance_id) IN (VALUES {})"
              " ORDER BY account_id, instance_id FOR UPDATE",
              kInstanceColumns, values);
        },
        addKey,
        [&rows](const PostgresRows& locked) {
          for (int row = 0; row < locked.size(); ++row) {
            auto [key, record] = instanceOf(locked, row);
            RowDecision& decision = rows[key];
            decision.locked = record;
            decision.exists = true;
            decision.row = std::move(record);
          }
        });
  }

  // What one commit writes, worked out from the locked rows.
  struct CommitPlan {
    std::map<InstanceKey, RowDecision> rows;
    bool imported = false;  // an import brings its history, numbered: nothing is recorded beside it
    std::vector<FleetEvent> recorded;  // to be numbered by the database
    std::vector<FleetEvent> numbered;  // an import's, as they are
    std::map<InstanceKey, InstanceRecord> written;
    std::set<InstanceKey> deleted;
  };

  // Locks the rows of every instance the batch touches, and inserts those new to the database:
  // made here, or found made by another receiver meanwhile (and then locked too).
  Status lockAndInsert(const FleetChanges& changes, CommitPlan& plan) {
    std::set<InstanceKey> keys;
    for (const auto& [key, record] : changes.upserts) keys.insert(key);
    for (const FleetEvent& event : changes.events) {
      if (event.id == 0) keys.emplace(event.accountID, event.instanceID);
    }
    if (Status locked = lockRows(keys, plan.rows); !locked.ok()) return locked;
    std::map<InstanceKey, InstanceRecord> fresh;
    for (const auto& [key, record] : changes.upserts) {
      if (!plan.rows.contains(key)) fresh.emplace(key, record);
    }
    std::set<InstanceKey> inserted;
    Status insertedFresh = inChunks(
        fresh, kInstanceTypes,
        [](const std::string& values) {
          return fmt::format(
              "INSERT INTO instances ({}) VALUES {} ON CONFLICT (account_id, instance_id) DO"
              " NOTHING RETURNING account_id, instance_id",
              kInstanceColumns, values);
        },
        addInstance,
        [&inserted](const PostgresRows& made) {
          for (int row = 0; row < made.size(); ++row) {
            inserted.emplace(made.bytes(row, 0), made.bytes(row, 1));
          }
        });
    if (!insertedFresh.ok()) return insertedFresh;
    std::set<InstanceKey> appearing;
    for (const FleetEvent& event : changes.events) {
      if (event.id == 0 && event.kind == EventKind::kAppeared) {
        appearing.emplace(event.accountID, event.instanceID);
      }
    }
    std::set<InstanceKey> madeElsewhere;
    for (const auto& [key, record] : fresh) {
      if (!inserted.contains(key)) {
        madeElsewhere.insert(key);
        continue;
      }
      RowDecision& decision = plan.rows[key];
      decision.insertedHere = true;
      decision.ownAppearance = appearing.contains(key);
      decision.exists = true;
      decision.row = record;
      // Gone from the database (another receiver's sweep) while this one still held it.
      if (!decision.ownAppearance && !plan.imported) {
        plan.recorded.push_back(storeEvent(EventKind::kAppeared, key, record.lastSeen));
      }
    }
    return lockRows(madeElsewhere, plan.rows);
  }

  // Which proposed events hold against the locked rows, and what each row becomes.
  static void decide(const FleetChanges& changes, CommitPlan& plan) {
    const auto latestOf = [&changes](const InstanceKey& key) -> const InstanceRecord* {
      const auto latest = changes.upserts.find(key);
      return latest == changes.upserts.end() ? nullptr : &latest->second;
    };
    for (const FleetEvent& event : changes.events) {
      const InstanceKey key{event.accountID, event.instanceID};
      if (event.id != 0) {
        plan.numbered.push_back(event);
      } else if (plan.rows[key].accept(event, latestOf(key))) {
        plan.recorded.push_back(event);
      }
    }
    for (auto& [key, decision] : plan.rows) {
      RowDecision::Outcome outcome = decision.finish(key, latestOf(key), plan.imported);
      if (outcome.event) plan.recorded.push_back(std::move(*outcome.event));
      if (outcome.row) {
        plan.written.emplace(key, std::move(*outcome.row));
      } else if (outcome.deleted) {
        plan.deleted.insert(key);
      }
    }
  }

  // Writes the rows and the events of `plan`, and drops the events the fleet no longer keeps.
  Status write(const CommitPlan& plan, std::uint64_t firstEventKept) {
    Status upserted = inChunks(
        plan.written, kInstanceTypes,
        [](const std::string& values) {
          return fmt::format(
              "INSERT INTO instances ({}) VALUES {} ON CONFLICT (account_id, instance_id) DO"
              " UPDATE SET instance_type = excluded.instance_type, region = excluded.region,"
              " public_ipv4 = excluded.public_ipv4, user_id = excluded.user_id,"
              " launch_time = excluded.launch_time, report_time = excluded.report_time,"
              " peer = excluded.peer, first_seen_ms = excluded.first_seen_ms,"
              " last_seen_ms = excluded.last_seen_ms, reports = excluded.reports,"
              " marked_stale = excluded.marked_stale, written = pg_current_xact_id()",
              kInstanceColumns, values);
        },
        addInstance);
    if (!upserted.ok()) return upserted;
    Status removed = inChunks(
        plan.deleted, {"bytea", "bytea"},
        [](const std::string& values) {
          return "DELETE FROM instances WHERE (account_id, instance_id) IN (VALUES " + values + ")";
        },
        addKey);
    if (!removed.ok()) return removed;
    Status added = inChunks(
        plan.recorded, {"bigint", "bytea", "bytea", "text", "bytea", "bytea"},
        [](const std::string& values) {
          return "INSERT INTO events (time_ms, account_id, instance_id, kind, before, after)"
                 " VALUES " +
                 values;
        },
        addEvent);
    if (!added.ok()) return added;
    if (Status kept = writeNumbered(plan.numbered); !kept.ok()) return kept;
    const Result<PostgresRows> pruned =
        db_->run("DELETE FROM events WHERE id < $1::bigint",
                 {numberValue(static_cast<long long>(firstEventKept))});
    if (!pruned.ok()) return pruned.error();
    return {};
  }

  // An import's events, with their numbers; the database numbers the next events past them.
  Status writeNumbered(const std::vector<FleetEvent>& numbered) {
    if (numbered.empty()) return {};
    Status kept = inChunks(
        numbered, {"bigint", "bigint", "bytea", "bytea", "text", "bytea", "bytea"},
        [](const std::string& values) {
          return "INSERT INTO events (id, time_ms, account_id, instance_id, kind, before, after)"
                 " VALUES " +
                 values + " ON CONFLICT (id) DO NOTHING";
        },
        [](const FleetEvent& e, std::vector<PostgresValue>& values) {
          values.push_back(numberValue(static_cast<long long>(e.id)));
          addEvent(e, values);
        });
    if (!kept.ok()) return kept;
    const Result<PostgresRows> advanced =
        db_->run("SELECT setval(pg_get_serial_sequence('events', 'id'), max(id)) FROM events");
    if (!advanced.ok()) return advanced.error();
    return {};
  }

  // One commit: the rows of every instance the batch touches are locked, those new to the
  // database inserted, then each event the fleet proposes is checked against the locked row and
  // recorded only when it holds (RowDecision), and each row written as the events and the newer
  // of the two reports leave it. So whichever receivers take the same instance's reports, and
  // however many sweep it, a change is recorded once, and an older report never overwrites a
  // newer one. Row locks rather than one sweeper holding an advisory lock: the changes that come
  // with reports are proposed by whichever receiver takes them, and no receiver has to be chosen,
  // or replaced when it dies, for the sweep's. Numbered events (an import) are written as they
  // are.
  Status writeAll(const FleetChanges& changes) {
    CommitPlan plan;
    plan.imported = std::any_of(changes.events.begin(), changes.events.end(),
                                [](const FleetEvent& event) { return event.id != 0; });
    if (Status locked = lockAndInsert(changes, plan); !locked.ok()) return locked;
    decide(changes, plan);
    return write(plan, changes.firstEventKept);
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
    std::vector<long long> deleted;
    Status done = transaction(*db_, [this, &steps, &deleted]() -> Status {
      for (const std::string& step : steps) {
        const Result<PostgresRows> ran = db_->run(step);
        if (!ran.ok()) return ran.error();
        deleted.push_back(ran.value().affected());
      }
      return {};
    });
    if (!done.ok()) return done;
    logTrimmed(deleted[0], deleted[1], deleted[2], deleted[3]);
    return {};
  }

  std::string connection_;
  PostgresDeadlines deadlines_;
  std::unique_ptr<PostgresConnection> db_;      // none while the database cannot be reached
  std::unique_ptr<PostgresConnection> reader_;  // changes()'s own
  // What changes() reads: the rows written by this transaction and those after it.
  std::uint64_t readFrom_ = 0;
};

}  // namespace

Result<std::unique_ptr<FleetStore>> openPostgresFleetStore(const std::string& connection,
                                                           PostgresDeadlines deadlines) {
  Result<std::unique_ptr<PostgresConnection>> opened =
      PostgresConnection::open(connection, deadlines);
  if (!opened.ok()) return opened.error();
  if (const Status ours = migratePostgresSchema(*opened.value()); !ours.ok()) return ours.error();
  return std::unique_ptr<FleetStore>(
      new PostgresFleetStore(connection, deadlines, std::move(opened).value()));
}

}  // namespace nimbrel::receiver
