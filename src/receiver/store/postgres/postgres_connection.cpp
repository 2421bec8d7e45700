#include "receiver/store/postgres/postgres_connection.h"

#include <libpq-fe.h>
#include <poll.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <optional>

#include "receiver/config/database_name.h"

namespace nimbrel::receiver {
namespace {

// libpq's messages end in a line feed and may go on over several lines; the log takes one.
std::string oneLine(std::string_view text) {
  std::string line;
  bool space = false;
  for (const char c : text) {
    if (c == '\n' || c == '\t' || c == '\r') {
      space = true;
      continue;
    }
    if (space && !line.empty()) line += ' ';
    space = false;
    line += c;
  }
  return line;
}

void replaceAll(std::string& text, std::string_view what, std::string_view with) {
  if (what.empty()) return;
  for (std::size_t at = text.find(what); at != std::string::npos;
       at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
}

// The password the string gives, if any, as libpq reads it; nothing when it does not parse.
std::optional<std::string> passwordOf(const std::string& connection) {
  char* failed = nullptr;
  PQconninfoOption* options = PQconninfoParse(connection.c_str(), &failed);
  PQfreemem(failed);
  if (!options) return std::nullopt;
  std::string password;
  for (const PQconninfoOption* option = options; option->keyword; ++option) {
    if (std::string_view(option->keyword) == "password" && option->val) password = option->val;
  }
  PQconninfoFree(options);
  return password;
}

// libpq logs in as the user the process runs as when the string names none. The static receiver
// cannot look that user up (the user database may need the host's NSS modules: a unit's
// DynamicUser= comes from nss-systemd), so libpq's message is followed by what to do.
std::string withUserAdvice(std::string message) {
  if (message.find("local user with ID") != std::string::npos) {
    while (!message.empty() && message.back() == '\n') message.pop_back();
    message +=
        " (name the database user in -db, user=NAME or postgresql://NAME@HOST/DATABASE, or"
        " in PGUSER)";
  }
  return message;
}

}  // namespace

PostgresValue bytesValue(std::string_view bytes) {
  return {std::string(bytes), true};
}

PostgresValue numberValue(long long number) {
  return {std::to_string(number), false};
}

void PostgresRows::Free::operator()(pg_result* result) const {
  PQclear(result);
}

PostgresRows::PostgresRows(pg_result* result) : result_(result) {}

int PostgresRows::size() const {
  return result_ ? PQntuples(result_.get()) : 0;
}

std::string PostgresRows::bytes(int row, int column) const {
  return {PQgetvalue(result_.get(), row, column),
          static_cast<std::size_t>(PQgetlength(result_.get(), row, column))};
}

long long PostgresRows::number(int row, int column) const {
  // Binary: big-endian, of the column's width (bool 1, integer 4, bigint 8 bytes).
  const auto* value =
      reinterpret_cast<const unsigned char*>(PQgetvalue(result_.get(), row, column));
  const int length = PQgetlength(result_.get(), row, column);
  if (length == 0) return 0;
  std::uint64_t number = (value[0] & 0x80) != 0 ? ~std::uint64_t{0} : 0;
  for (int i = 0; i < length; ++i) number = (number << 8) | value[i];
  return static_cast<long long>(number);
}

long long PostgresRows::affected() const {
  const char* count = result_ ? PQcmdTuples(result_.get()) : "";
  return *count ? std::stoll(count) : 0;
}

PostgresConnection::PostgresConnection(pg_conn* connection, std::string shown, std::string password,
                                       PostgresDeadlines deadlines)
    : connection_(connection),
      shown_(std::move(shown)),
      password_(std::move(password)),
      deadlines_(deadlines) {}

PostgresConnection::~PostgresConnection() {
  drop();
}

void PostgresConnection::drop() {
  if (connection_) PQfinish(connection_);
  connection_ = nullptr;
}

bool PostgresConnection::broken() const {
  return !connection_ || PQstatus(connection_) != CONNECTION_OK;
}

Error PostgresConnection::failure(std::string_view what) const {
  std::string message = oneLine(what);
  replaceAll(message, password_, kMaskedPassword);
  return Error{shown_ + ": " + message, ErrorKind::kOther};
}

Status PostgresConnection::waitFor(bool writing, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      drop();
      return Error{shown_ + ": no answer within the deadline; the connection is dropped",
                   ErrorKind::kTimeout};
    }
    pollfd descriptor{PQsocket(connection_),
                      static_cast<short>(writing ? POLLIN | POLLOUT : POLLIN), 0};
    const int ready = poll(&descriptor, 1, static_cast<int>(left.count()));
    if (ready > 0) return {};
    if (ready < 0 && errno != EINTR) return failure(std::string("poll: ") + std::strerror(errno));
  }
}

Result<std::unique_ptr<PostgresConnection>> PostgresConnection::open(const std::string& connection,
                                                                     PostgresDeadlines deadlines) {
  std::string shown = maskConnectionPassword(connection);
  const std::optional<std::string> password = passwordOf(connection);
  if (!password) {
    // libpq's reason may quote the string, the password with it: it is given only when the string
    // names none.
    char* failed = nullptr;
    PQconninfoOption* options = PQconninfoParse(connection.c_str(), &failed);
    PQconninfoFree(options);
    std::string reason = failed && connection.find("password") == std::string::npos
                             ? oneLine(failed)
                             : std::string("it does not parse");
    PQfreemem(failed);
    return Error{shown + ": not a connection string libpq takes: " + reason, ErrorKind::kMalformed};
  }
  const char* keywords[] = {"fallback_application_name", "dbname", nullptr};
  const char* values[] = {"nimbrel-receiver", connection.c_str(), nullptr};
  pg_conn* started = PQconnectStartParams(keywords, values, 1);
  if (!started) return Error{shown + ": out of memory", ErrorKind::kResources};
  // The server's notices and warnings would go to standard error past the log: errors come back
  // with the statement that failed, and the rest says nothing an operator needs.
  PQsetNoticeProcessor(
      started, [](void*, const char*) {}, nullptr);
  std::unique_ptr<PostgresConnection> opened(
      new PostgresConnection(started, std::move(shown), *password, deadlines));
  const auto deadline = std::chrono::steady_clock::now() + deadlines.connect;
  PostgresPollingStatusType polled = PGRES_POLLING_WRITING;
  while (polled != PGRES_POLLING_OK) {
    if (polled == PGRES_POLLING_FAILED || PQstatus(started) == CONNECTION_BAD) {
      return opened->failure(withUserAdvice(PQerrorMessage(started)));
    }
    if (Status ready = opened->waitFor(polled == PGRES_POLLING_WRITING, deadline); !ready.ok()) {
      return ready.error();
    }
    polled = PQconnectPoll(started);
  }
  if (PQsetnonblocking(started, 1) != 0) return opened->failure(PQerrorMessage(started));
  // The server gives up too: on a statement past the deadline, and on a session left in a
  // transaction by a connection this side dropped, so that it ends and frees its locks.
  const std::string limit = std::to_string(deadlines.statement.count());
  if (const Status limited =
          opened->runScript("SET statement_timeout = " + limit +
                            "; SET idle_in_transaction_session_timeout = " + limit);
      !limited.ok()) {
    return limited.error();
  }
  return opened;
}

Result<PostgresRows> PostgresConnection::run(const std::string& sql,
                                             const std::vector<PostgresValue>& values) {
  if (broken()) return Error{shown_ + ": not connected", ErrorKind::kOther};
  const auto deadline = std::chrono::steady_clock::now() + deadlines_.statement;
  std::vector<const char*> texts;
  std::vector<int> lengths;
  std::vector<int> formats;
  for (const PostgresValue& value : values) {
    texts.push_back(value.text.c_str());
    lengths.push_back(static_cast<int>(value.text.size()));
    formats.push_back(value.bytes ? 1 : 0);
  }
  if (PQsendQueryParams(connection_, sql.c_str(), static_cast<int>(values.size()), nullptr,
                        texts.data(), lengths.data(), formats.data(), 1) == 0) {
    return failure(PQerrorMessage(connection_));
  }
  return finish(deadline);
}

Status PostgresConnection::runScript(const std::string& sql) {
  if (broken()) return Error{shown_ + ": not connected", ErrorKind::kOther};
  const auto deadline = std::chrono::steady_clock::now() + deadlines_.statement;
  if (PQsendQuery(connection_, sql.c_str()) == 0) return failure(PQerrorMessage(connection_));
  const Result<PostgresRows> done = finish(deadline);
  if (!done.ok()) return done.error();
  return {};
}

Result<PostgresRows> PostgresConnection::finish(std::chrono::steady_clock::time_point deadline) {
  int flushed = 0;
  while ((flushed = PQflush(connection_)) == 1) {
    if (Status ready = waitFor(true, deadline); !ready.ok()) return ready.error();
    if (PQconsumeInput(connection_) == 0) return failure(PQerrorMessage(connection_));
  }
  if (flushed < 0) return failure(PQerrorMessage(connection_));
  std::optional<PostgresRows> last;
  std::optional<Error> failed;
  for (;;) {
    while (PQisBusy(connection_) != 0) {
      if (Status ready = waitFor(false, deadline); !ready.ok()) return ready.error();
      if (PQconsumeInput(connection_) == 0) return failure(PQerrorMessage(connection_));
    }
    pg_result* result = PQgetResult(connection_);
    if (!result) break;
    const ExecStatusType status = PQresultStatus(result);
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK && !failed) {
      failed = failure(PQresultErrorMessage(result));
      const char* state = PQresultErrorField(result, PG_DIAG_SQLSTATE);
      refusedState_ = state ? state : "";
    }
    last.emplace(result);
  }
  if (failed) return *failed;
  if (!last) return failure(PQerrorMessage(connection_));
  return std::move(*last);
}

}  // namespace nimbrel::receiver
