#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

struct pg_conn;
struct pg_result;

namespace nimbrel::receiver {

// How long one host of the connection string may take to connect when the string gives no
// connect_timeout: long enough for a server across a region to start a session under load, short
// enough that a silent first host of a multi-host string leaves the next within seconds.
constexpr std::chrono::milliseconds kConnectDeadline{5000};

// How long a connection and a statement may take: libpq is used without blocking, so that a
// database that stopped answering (a partition, a host gone) holds a caller no longer than this.
// The connection's is for each host of the string (the string's connect_timeout, when it gives
// one, takes its place); the statement's also goes to the server as statement_timeout.
struct PostgresDeadlines {
  std::chrono::milliseconds connect{kConnectDeadline};
  std::chrono::milliseconds statement{8000};
};

// One value for a statement: text bound as bytes (bytea), numbers as their decimal text.
struct PostgresValue {
  std::string text;
  bool bytes = false;
};
PostgresValue bytesValue(std::string_view bytes);
PostgresValue numberValue(long long number);

// The rows of one statement, columns read in binary: bytea as its bytes, boolean, integer and
// bigint as a number.
class PostgresRows {
 public:
  explicit PostgresRows(pg_result* result);
  int size() const;
  std::string bytes(int row, int column) const;
  long long number(int row, int column) const;
  // What a DELETE or an UPDATE touched.
  long long affected() const;

 private:
  struct Free {
    void operator()(pg_result* result) const;
  };
  std::unique_ptr<pg_result, Free> result_;
};

// One libpq connection, used from one thread at a time. Every error message names the database
// as maskConnectionPassword shows it, and never holds the password, whatever libpq says.
class PostgresConnection {
 public:
  // Connects (the password from the string, PGPASSWORD or PGPASSFILE, as libpq takes it) to the
  // first host of the string that answers and is what target_session_attrs asks for, giving
  // each host its own connect deadline.
  static Result<std::unique_ptr<PostgresConnection>> open(const std::string& connection,
                                                          PostgresDeadlines deadlines);
  ~PostgresConnection();
  PostgresConnection(const PostgresConnection&) = delete;
  PostgresConnection& operator=(const PostgresConnection&) = delete;

  // One statement with its values ($1, $2...), within the statement deadline.
  Result<PostgresRows> run(const std::string& sql, const std::vector<PostgresValue>& values = {});
  // Statements without values, separated by semicolons (a schema's steps).
  Status runScript(const std::string& sql);

  // Whether the connection is gone (the server ended it, or a deadline ran out and it was
  // dropped): a new one must be opened.
  bool broken() const;
  const std::string& shown() const { return shown_; }
  // The SQLSTATE of the last statement that the server refused ("40P01": a deadlock), if any.
  const std::string& refusedState() const { return refusedState_; }

 private:
  PostgresConnection(pg_conn* connection, std::string shown, std::string password,
                     PostgresDeadlines deadlines);
  Result<PostgresRows> finish(std::chrono::steady_clock::time_point deadline);
  Status waitFor(bool writing, std::chrono::steady_clock::time_point deadline);
  Error failure(std::string_view what) const;
  void drop();

  pg_conn* connection_;
  std::string shown_;
  std::string password_;  // only to keep it out of the messages
  PostgresDeadlines deadlines_;
  std::string refusedState_;
};

}  // namespace nimbrel::receiver
