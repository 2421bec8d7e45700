#pragma once

#include <memory>
#include <string>

#include "support/child_process.h"
#include "support/websocket_test_peers.h"

namespace nimbrel::testing {

// A throw-away PostgreSQL cluster of the test's own (Debian's postgresql-15), in a temporary folder
// and listening on a Unix socket there and on a free TCP port of 127.0.0.1 (without TLS). initdb
// and postgres refuse to run as root, so under root (as in CI) they run as nobody. Its one user,
// kUser, logs in with kPassword (scram-sha-256); the cluster is stopped (fast) and removed when the
// object goes.
class PostgresCluster {
 public:
  static constexpr const char* kUser = "nimbrel";
  static constexpr const char* kPassword = "pg-secret-9e1c";

  // Makes the cluster and starts it; throws when it cannot (postgresql-15 not installed).
  PostgresCluster();
  // A hot standby of `primary`, copied from it by pg_basebackup and streaming from it (with
  // primary_conninfo as pg_basebackup -R writes it), started.
  static std::unique_ptr<PostgresCluster> standbyOf(const PostgresCluster& primary);
  ~PostgresCluster();
  PostgresCluster(const PostgresCluster&) = delete;
  PostgresCluster& operator=(const PostgresCluster&) = delete;

  void start();
  // Fast shutdown: sessions are ended, the server is gone when this returns.
  void stop();
  // SIGKILL to the server's main process, as when its machine dies: no shutdown checkpoint.
  void kill();
  // A standby becomes a primary (pg_promote, waiting until it is done).
  void promote();
  // The server's process, for a test that freezes it.
  pid_t pid() const;
  int port() const { return port_; }

  // A new, empty database.
  void createDatabase(const std::string& name);
  // A key/value connection string for `database`, without the password (PGPASSWORD or a
  // password= word give it).
  std::string connection(const std::string& database) const;
  // The same over TCP.
  std::string tcpConnection(const std::string& database) const;
  // postgresql://USER:PASSWORD@/DATABASE?host=FOLDER
  std::string url(const std::string& database) const;
  // Runs `sql` with psql in `database`; its output, unaligned, tuples only. Throws when psql fails.
  std::string psql(const std::string& database, const std::string& sql) const;

 private:
  struct Empty {};
  explicit PostgresCluster(Empty);  // the folder and port only, no data yet
  void giveToServerUser(const std::string& path) const;

  TemporaryDirectory directory_;
  std::string data_;
  int port_;
  std::unique_ptr<ChildProcess> server_;
};

}  // namespace nimbrel::testing
