#include "receiver/store/postgres/postgres_connection.h"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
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

// The words of a connection string that it gives, as libpq reads them, in libpq's order; nothing
// when it does not parse.
using ConnectionWords = std::vector<std::pair<std::string, std::string>>;

std::optional<ConnectionWords> wordsOf(const std::string& connection) {
  char* failed = nullptr;
  PQconninfoOption* options = PQconninfoParse(connection.c_str(), &failed);
  PQfreemem(failed);
  if (!options) return std::nullopt;
  ConnectionWords words;
  for (const PQconninfoOption* option = options; option->keyword; ++option) {
    if (option->val) words.emplace_back(option->keyword, option->val);
  }
  PQconninfoFree(options);
  return words;
}

std::string valueOf(const ConnectionWords& words, std::string_view keyword) {
  for (const auto& [word, value] : words) {
    if (word == keyword) return value;
  }
  return {};
}

void setValue(ConnectionWords& words, std::string_view keyword, const std::string& value) {
  for (auto& [word, held] : words) {
    if (word == keyword) {
      held = value;
      return;
    }
  }
  words.emplace_back(keyword, value);
}

// A comma-separated list as libpq reads host, hostaddr and port ("" is no list; "a," is "a" and
// the default).
std::vector<std::string> listOf(const std::string& text) {
  std::vector<std::string> items;
  if (text.empty()) return items;
  std::size_t from = 0;
  for (std::size_t comma = text.find(','); comma != std::string::npos;
       comma = text.find(',', from)) {
    items.push_back(text.substr(from, comma - from));
    from = comma + 1;
  }
  items.push_back(text.substr(from));
  return items;
}

// libpq's floor for connect_timeout: a value of 1 is taken as 2, as libpq documents.
constexpr std::chrono::seconds kShortestConnectTimeout{2};

// How long one host may take to connect: the string's connect_timeout (seconds, per host, as
// libpq means it), else the receiver's own bound. A connect_timeout of 0 would mean no limit to
// libpq; the receiver keeps its bound instead, so that a silent host cannot hold it for good.
std::chrono::milliseconds hostDeadline(const ConnectionWords& words,
                                       std::chrono::milliseconds bound) {
  const std::string text = valueOf(words, "connect_timeout");
  int seconds = 0;
  const auto [end, failed] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (failed != std::errc{} || end != text.data() + text.size() || seconds <= 0) return bound;
  return std::max<std::chrono::milliseconds>(std::chrono::seconds(seconds),
                                             kShortestConnectTimeout);
}

// The connections to try, in order: one per host of the string, each with that host's host,
// hostaddr and port alone, so that each has a deadline of its own (libpq tries the hosts itself
// only when it blocks). target_session_attrs keeps libpq's meaning: each attempt asks it of its
// host, and prefer-standby tries every host as a standby first, then every host as it is. A
// string that names one host or none, or lists libpq would refuse, is tried as it is (libpq then
// says what is wrong with it).
std::vector<ConnectionWords> attemptsOf(const ConnectionWords& words) {
  const std::vector<std::string> hosts = listOf(valueOf(words, "host"));
  const std::vector<std::string> addresses = listOf(valueOf(words, "hostaddr"));
  const std::vector<std::string> ports = listOf(valueOf(words, "port"));
  const std::size_t count = std::max(hosts.size(), addresses.size());
  const bool matched = (hosts.empty() || hosts.size() == count) &&
                       (addresses.empty() || addresses.size() == count) &&
                       (ports.size() <= 1 || ports.size() == count);
  if (count <= 1 || !matched) return {words};
  const bool preferStandby = valueOf(words, "target_session_attrs") == "prefer-standby";
  std::vector<ConnectionWords> attempts;
  for (const char* mode : preferStandby ? std::vector{"standby", "any"} : std::vector{""}) {
    for (std::size_t i = 0; i < count; ++i) {
      ConnectionWords attempt = words;
      if (!hosts.empty()) setValue(attempt, "host", hosts[i]);
      if (!addresses.empty()) setValue(attempt, "hostaddr", addresses[i]);
      if (ports.size() > 1) setValue(attempt, "port", ports[i]);
      if (preferStandby) setValue(attempt, "target_session_attrs", mode);
      attempts.push_back(std::move(attempt));
    }
  }
  return attempts;
}

enum class SocketWait { kReady, kTimedOut, kFailed };

// Waits until libpq's socket can go on (errno tells why it failed).
SocketWait waitForSocket(int socket, bool writing, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return SocketWait::kTimedOut;
    pollfd descriptor{socket, static_cast<short>(writing ? POLLIN | POLLOUT : POLLIN), 0};
    const int ready = poll(&descriptor, 1, static_cast<int>(left.count()));
    if (ready > 0) return SocketWait::kReady;
    if (ready < 0 && errno != EINTR) return SocketWait::kFailed;
  }
}

std::string orEmpty(const char* text) {
  return text ? text : "";
}

// One connection made without blocking within `limit`, or why not (libpq's words, which may hold
// the password).
Result<pg_conn*> connectWithin(const ConnectionWords& words, std::chrono::milliseconds limit) {
  std::vector<const char*> keywords{"fallback_application_name"};
  std::vector<const char*> values{"nimbrel-receiver"};
  for (const auto& [word, value] : words) {
    keywords.push_back(word.c_str());
    values.push_back(value.c_str());
  }
  keywords.push_back(nullptr);
  values.push_back(nullptr);
  pg_conn* started = PQconnectStartParams(keywords.data(), values.data(), 0);
  if (!started) return Error{"out of memory", ErrorKind::kResources};
  std::unique_ptr<pg_conn, decltype(&PQfinish)> held(started, &PQfinish);
  // The server's notices and warnings would go to standard error past the log: errors come back
  // with the statement that failed, and the rest says nothing an operator needs.
  PQsetNoticeProcessor(
      started, [](void*, const char*) {}, nullptr);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  PostgresPollingStatusType polled = PGRES_POLLING_WRITING;
  while (polled != PGRES_POLLING_OK) {
    if (polled == PGRES_POLLING_FAILED || PQstatus(started) == CONNECTION_BAD) {
      return Error{oneLine(PQerrorMessage(started)), ErrorKind::kOther};
    }
    switch (waitForSocket(PQsocket(started), polled == PGRES_POLLING_WRITING, deadline)) {
      case SocketWait::kReady:
        break;
      case SocketWait::kTimedOut:
        return Error{"server at \"" + orEmpty(PQhost(started)) + "\", port " +
                         orEmpty(PQport(started)) + ": no answer within " +
                         std::to_string(limit.count()) + " ms",
                     ErrorKind::kTimeout};
      case SocketWait::kFailed:
        return Error{std::string("poll: ") + std::strerror(errno), ErrorKind::kOther};
    }
    polled = PQconnectPoll(started);
  }
  return held.release();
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
  switch (waitForSocket(PQsocket(connection_), writing, deadline)) {
    case SocketWait::kReady:
      return {};
    case SocketWait::kTimedOut:
      drop();
      return Error{shown_ + ": no answer within the deadline; the connection is dropped",
                   ErrorKind::kTimeout};
    case SocketWait::kFailed:
      return failure(std::string("poll: ") + std::strerror(errno));
  }
  return {};
}

Result<std::unique_ptr<PostgresConnection>> PostgresConnection::open(const std::string& connection,
                                                                     PostgresDeadlines deadlines) {
  std::string shown = maskConnectionPassword(connection);
  std::optional<ConnectionWords> words = wordsOf(connection);
  if (!words) {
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
  const std::string password = valueOf(*words, "password");
  const std::chrono::milliseconds perHost = hostDeadline(*words, deadlines.connect);
  // Every host's reason; the kind theirs when they agree (every host silent: a time-out).
  std::vector<std::string> reasons;
  std::optional<ErrorKind> kind;
  for (const ConnectionWords& attempt : attemptsOf(*words)) {
    Result<pg_conn*> started = connectWithin(attempt, perHost);
    if (!started.ok()) {
      std::string reason = withUserAdvice(started.error().message);
      replaceAll(reason, password, kMaskedPassword);
      reasons.push_back(std::move(reason));
      kind = !kind || *kind == started.error().kind ? started.error().kind : ErrorKind::kOther;
      continue;
    }
    std::unique_ptr<PostgresConnection> opened(
        new PostgresConnection(started.value(), shown, password, deadlines));
    if (PQsetnonblocking(started.value(), 1) != 0) {
      return opened->failure(PQerrorMessage(started.value()));
    }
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
  std::string message = shown + ": ";
  for (std::size_t i = 0; i < reasons.size(); ++i) message += (i == 0 ? "" : "; ") + reasons[i];
  return Error{std::move(message), kind.value_or(ErrorKind::kOther)};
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
