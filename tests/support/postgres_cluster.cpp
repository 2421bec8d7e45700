/*
 * Runs a real PostgreSQL server as a child process on a data folder of its own. Both ways of
 * making a cluster first prepare the folder and port, then fill the data folder with initdb or
 * pg_basebackup, and then start the server. Administration goes through psql over the Unix socket,
 * so it needs a running server. An empty server_ means stopped, and start can bring the same data
 * back on the same port.
 */
#include "support/postgres_cluster.h"

#include <unistd.h>

#include <csignal>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "support/loopback_listener.h"

namespace nimbrel::testing {
namespace {

using namespace std::chrono_literals;

const std::string kBin = "/usr/lib/postgresql/15/bin/";

// The command as the user the server may run as: nobody under root, the test's own user otherwise.
std::vector<std::string> unprivileged(std::vector<std::string> command) {
  // Only root can switch users, so any other user runs the command as it stands.
  if (geteuid() != 0) return command;
  std::vector<std::string> wrapped = {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup",
                                      "--clear-groups", "--"};
  wrapped.insert(wrapped.end(), command.begin(), command.end());
  return wrapped;
}

std::string run(const std::vector<std::string>& command,
                const std::map<std::string, std::string>& environment = {}) {
  ChildProcess child(command, environment);
  const std::optional<int> status = child.wait(60s);
  // A wait that gives no status also compares unequal to 0, so it throws just as a non-zero exit
  // does.
  if (status != 0) {
    throw std::runtime_error(command[0] + " failed: " + child.errors() + child.output());
  }
  return child.output();
}

}  // namespace

// directory_ is declared before data_ and so is ready when data_ takes its path. The listener that
// picks the port is gone by the end of the initialiser, leaving the port free for the server.
PostgresCluster::PostgresCluster(Empty)
    : data_(directory_.path() + "/data"), port_(LoopbackListener().port()) {
  if (access((kBin + "initdb").c_str(), X_OK) != 0) {
    throw std::runtime_error("no " + kBin + "initdb: postgresql-15 is not installed");
  }
  // mkdtemp makes the folder for its owner alone, so under root it must change hands before nobody
  // can create data or a socket in it.
  giveToServerUser(directory_.path());
}

PostgresCluster::PostgresCluster() : PostgresCluster(Empty{}) {
  const std::string passwordFile = directory_.path() + "/password";
  std::ofstream(passwordFile) << kPassword << "\n";
  // The file is written by the test's user but read by initdb, which may be running as nobody.
  giveToServerUser(passwordFile);
  run(unprivileged({kBin + "initdb", "-D", data_, "-U", kUser, "--pwfile", passwordFile,
                    "--auth=scram-sha-256", "-E", "UTF8", "--locale=C", "--no-sync"}));
  start();
}

std::unique_ptr<PostgresCluster> PostgresCluster::standbyOf(const PostgresCluster& primary) {
  // The constructor that only prepares is private, so make_unique cannot reach it.
  std::unique_ptr<PostgresCluster> standby(new PostgresCluster(Empty{}));
  // initdb's own pg_hba.conf lets the cluster's user replicate over loopback with its password.
  run(unprivileged({kBin + "pg_basebackup", "-h", "127.0.0.1", "-p", std::to_string(primary.port_),
                    "-U", kUser, "-D", standby->data_, "-R", "-X", "stream", "-c", "fast",
                    "--no-sync"}),
      {{"PGPASSWORD", kPassword}});
  standby->start();
  return standby;
}

void PostgresCluster::giveToServerUser(const std::string& path) const {
  // The numeric IDs are those of nobody and nogroup on Debian, the same pair setpriv switches to.
  if (geteuid() == 0 && chown(path.c_str(), 65534, 65534) != 0) {
    throw std::runtime_error("cannot give " + path + " to nobody");
  }
}

PostgresCluster::~PostgresCluster() {
  stop();
}

void PostgresCluster::start() {
  // Starting a running cluster does nothing, so a second server never competes for the same data
  // folder.
  if (server_) return;
  server_ = std::make_unique<ChildProcess>(unprivileged(
      {kBin + "postgres", "-D", data_, "-c", "listen_addresses=127.0.0.1", "-c",
       "port=" + std::to_string(port_), "-c", "unix_socket_directories=" + directory_.path(), "-c",
       "fsync=off", "-c", "max_connections=50"}));
  // A standby is ready for read-only connections; a primary for every connection.
  if (!server_->waitForErrors("ready to accept", 60s)) {
    // The error text is copied out before reset destroys the process object that holds it.
    const std::string errors = server_->errors();
    server_.reset();
    throw std::runtime_error("postgres did not start: " + errors);
  }
}

void PostgresCluster::stop() {
  if (!server_) return;
  // PostgreSQL takes SIGINT as a fast shutdown: it ends the sessions without waiting for clients
  // to leave.
  server_->signal(SIGINT);
  server_->wait(60s);
  server_.reset();
}

void PostgresCluster::kill() {
  if (!server_) return;
  server_->signal(SIGKILL);
  server_->wait(60s);
  // With server_ empty, start may be called again and the server then recovers from its
  // write-ahead log.
  server_.reset();
}

void PostgresCluster::promote() {
  psql("postgres", "SELECT pg_promote(true, 60)");
}

pid_t PostgresCluster::pid() const {
  return server_ ? server_->pid() : -1;
}

void PostgresCluster::createDatabase(const std::string& name) {
  // The quotes keep capitals and hyphens in the name, which is inserted unescaped and so must hold
  // no double quote itself.
  psql("postgres", "CREATE DATABASE \"" + name + "\"");
}

std::string PostgresCluster::connection(const std::string& database) const {
  return "host=" + directory_.path() + " port=" + std::to_string(port_) + " user=" + kUser +
         " dbname=" + database;
}

std::string PostgresCluster::tcpConnection(const std::string& database) const {
  return "host=127.0.0.1 port=" + std::to_string(port_) + " user=" + kUser + " dbname=" + database;
}

// Nothing stands between @ and / because a folder path cannot be written there plainly; the host
// parameter carries it instead.
std::string PostgresCluster::url(const std::string& database) const {
  return std::string("postgresql://") + kUser + ":" + kPassword + "@/" + database +
         "?host=" + directory_.path() + "&port=" + std::to_string(port_);
}

std::string PostgresCluster::psql(const std::string& database, const std::string& sql) const {
  // -X skips any psqlrc, and ON_ERROR_STOP makes a failing statement a non-zero exit, which run
  // turns into an exception.
  return run({kBin + "psql", "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1", "-d",
              connection(database), "-c", sql},
             {{"PGPASSWORD", kPassword}});
}

}  // namespace nimbrel::testing
