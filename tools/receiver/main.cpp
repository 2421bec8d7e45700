// nimbrel-receiver: a small WebSocket server that prints the reports it receives, for checking a
// deployment of the agent by hand and in tests.

#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "platform/logger.h"
#include "platform/result.h"
#include "receiver_connection.h"

namespace nimbrel::receiver {
namespace {

// One thread serves each connection: the cap bounds the threads and descriptors a crowd of
// clients can take. An agent reports every 30 seconds, so two minutes without a message means a
// client that has gone quiet.
constexpr std::size_t kDefaultMaxConnections = 64;
constexpr std::chrono::seconds kDefaultIdleTimeout{120};

constexpr std::string_view kUsage =
    "Usage: nimbrel-receiver [-listen ADDRESS:PORT] [-path PATH] [-max-connections N]\n"
    "                        [-idle-timeout SECONDS]\n"
    "Prints every report received over WebSocket as one line: time, peer, JSON.\n"
    "  -listen ADDRESS:PORT     address to listen on (default 127.0.0.1:8080)\n"
    "  -path PATH               WebSocket path (default /ws)\n"
    "  -max-connections N       connections served at once; more are answered 503 and closed\n"
    "                           (default 64)\n"
    "  -idle-timeout SECONDS    a connection that sends no request or message for this long is\n"
    "                           closed (default 120)\n";

struct ReceiverOptions {
  std::string listen = "127.0.0.1:8080";
  std::string path = "/ws";
  std::size_t maxConnections = kDefaultMaxConnections;
  std::chrono::seconds idleTimeout = kDefaultIdleTimeout;
};

// A whole number from 1 to `largest`, or nothing.
std::optional<unsigned long> positiveNumber(const std::string& text, unsigned long largest) {
  // from_chars takes no leading space or plus sign, and no minus for an unsigned type, so "+5" and
  // "-5" are refused; a number too large for the type is reported as a failure too.
  unsigned long value = 0;
  const auto [end, failed] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (failed != std::errc() || end != text.data() + text.size() || value == 0 || value > largest) {
    return std::nullopt;
  }
  return value;
}

// Accepts "-name value", "-name=value" and the same with two dashes. Nothing on -h or -help.
Result<std::optional<ReceiverOptions>> parseArguments(int argc, char** argv) {
  ReceiverOptions options;
  // The two numbers are held as text until the loop ends, so that one string pointer serves all
  // four flags and the defaults pass the same range check as given values. A repeated flag keeps
  // its last value.
  std::string maxConnections = std::to_string(kDefaultMaxConnections);
  std::string idleTimeout = std::to_string(kDefaultIdleTimeout.count());
  for (int i = 1; i < argc; ++i) {
    std::string argument = argv[i];
    // Dropping one dash turns "--path" into "-path", so the names below need only one form.
    if (argument.starts_with("--")) argument.erase(0, 1);
    // Help ends the parsing at once: a wrong flag before it is still reported, one after it is
    // not.
    if (argument == "-h" || argument == "-help") return std::optional<ReceiverOptions>();
    const std::size_t equals = argument.find('=');
    // Without "=" the position is npos and the name is the whole argument. Only the first "="
    // splits, so "-path=/a=b" gives the value "/a=b".
    const std::string name = argument.substr(0, equals);
    std::string* target = name == "-listen"            ? &options.listen
                          : name == "-path"            ? &options.path
                          : name == "-max-connections" ? &maxConnections
                          : name == "-idle-timeout"    ? &idleTimeout
                                                       : nullptr;
    if (target == nullptr) return Error{"flag provided but not defined: " + name};
    if (equals != std::string::npos) {
      *target = argument.substr(equals + 1);
    } else if (i + 1 < argc) {
      *target = argv[++i];
    } else {
      return Error{"flag needs an argument: " + name};
    }
  }
  if (!options.path.starts_with('/')) return Error{"the path must start with /"};
  const auto connections = positiveNumber(maxConnections, 100000);
  if (!connections) {
    return Error{"invalid value \"" + maxConnections + "\" for -max-connections: 1 to 100000"};
  }
  options.maxConnections = *connections;
  const auto seconds = positiveNumber(idleTimeout, 86400);
  if (!seconds) {
    return Error{"invalid value \"" + idleTimeout + "\" for -idle-timeout: 1 to 86400 seconds"};
  }
  options.idleTimeout = std::chrono::seconds(*seconds);
  return std::optional<ReceiverOptions>(options);
}

// The cast matters: tolower is defined only for unsigned char values and EOF, and a plain char may
// be negative.
std::string lowerFirst(std::string text) {
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// Returns a listening socket that the caller must close. The last colon splits host and port, so
// "[::1]:8080" gives "[::1]", whose brackets are then removed as getaddrinfo does not take them.
// For ":8080" the host is empty and a null pointer is passed, which together with AI_PASSIVE means
// all local addresses.
Result<int> listenOn(const std::string& address) {
  const std::size_t colon = address.rfind(':');
  if (colon == std::string::npos) return Error{"listen " + address + ": missing port in address"};
  std::string host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  const std::string port = address.substr(colon + 1);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  if (const int failed =
          getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found)) {
    return Error{"listen " + address + ": " + lowerFirst(gai_strerror(failed))};
  }
  // Frees the address list on every return path below.
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> addresses(found, freeaddrinfo);
  const int listener = socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, 0);
  // SO_REUSEADDR lets a restarted receiver bind its port while old connections linger in
  // TIME_WAIT.
  const int yes = 1;
  if (listener < 0 || setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) != 0 ||
      bind(listener, found->ai_addr, found->ai_addrlen) != 0 || ::listen(listener, 64) != 0) {
    // The reason is taken before close(), which may overwrite errno.
    const std::string reason = lowerFirst(std::strerror(errno));
    if (listener >= 0) close(listener);
    return Error{"listen " + address + ": " + reason};
  }
  return listener;
}

// The numeric flags avoid a name lookup, which would hold up the accept loop. IPv6 hosts get
// brackets to keep the port apart, as in "[::1]:5000".
std::string peerAddress(const sockaddr_storage& address) {
  char host[NI_MAXHOST];
  char port[NI_MAXSERV];
  if (getnameinfo(reinterpret_cast<const sockaddr*>(&address), sizeof address, host, sizeof host,
                  port, sizeof port, NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return "unknown";
  }
  return address.ss_family == AF_INET6 ? fmt::format("[{}]:{}", host, port)
                                       : fmt::format("{}:{}", host, port);
}

// `done` is the one field the connection's thread writes; it is atomic because the accept loop
// reads it while the thread may still be running.
struct Connection {
  int socket;
  std::atomic<bool> done{false};
  std::thread thread;
};

// Accepts connections, one thread each and at most `options.maxConnections` at once, until SIGINT
// or SIGTERM arrives on `signals`.
void serve(int listener, int signals, const ReceiverOptions& options) {
  std::mutex outputLock;
  std::list<std::unique_ptr<Connection>> connections;
  // Joins and closes finished connections, or with `all` every connection, waiting for those still
  // running.
  const auto reap = [&connections](bool all) {
    for (auto it = connections.begin(); it != connections.end();) {
      if (!all && !(*it)->done) {
        ++it;
        continue;
      }
      // Shutting the socket down wakes a thread blocked on it; otherwise the join could last until
      // the idle timeout.
      if (all) shutdown((*it)->socket, SHUT_RDWR);
      (*it)->thread.join();
      // Closed only after the join, so the descriptor number cannot be given to a new connection
      // while the old thread still uses it.
      close((*it)->socket);
      it = connections.erase(it);
    }
  };
  for (;;) {
    pollfd entries[2] = {{listener, POLLIN, 0}, {signals, POLLIN, 0}};
    // The one-second limit lets finished connections be collected even when no client arrives.
    // After an interrupted call the entries still hold zero events, so the loop simply goes round
    // again.
    if (poll(entries, 2, 1000) < 0 && errno != EINTR) break;
    if ((entries[1].revents & POLLIN) != 0) {
      signalfd_siginfo received{};
      (void)!read(signals, &received, sizeof received);
      logLine("received signal {}, stopping", strsignal(static_cast<int>(received.ssi_signo)));
      break;
    }
    // Comes before the limit is checked, so that connections which have ended no longer take up
    // places.
    reap(false);
    if ((entries[0].revents & POLLIN) == 0) continue;
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    const int socket =
        accept4(listener, reinterpret_cast<sockaddr*>(&address), &length, SOCK_CLOEXEC);
    if (socket < 0) continue;
    if (connections.size() >= options.maxConnections) {
      refuseConnection(socket, peerAddress(address), connections.size());
      continue;
    }
    auto connection = std::make_unique<Connection>();
    connection->socket = socket;
    // The Connection lives on the heap, so this reference stays valid when its pointer moves into
    // the list.
    Connection& started = *connection;
    connections.push_back(std::move(connection));
    // `peer` is copied because `address` ends with this pass of the loop. The options and the
    // output lock are captured by reference, which holds because serve() joins every thread before
    // it returns.
    started.thread = std::thread([&started, &options, &outputLock, peer = peerAddress(address)] {
      serveConnection(started.socket, peer, options.path, options.idleTimeout, outputLock);
      // Set last: once it is true, the accept loop may join this thread and destroy the
      // Connection.
      started.done = true;
    });
  }
  // Must run on every way out of the loop: the threads use outputLock, and destroying a
  // std::thread that is still joinable terminates the program.
  reap(true);
}

// Returns 2 for a bad command line, 0 after help or a normal stop, and 1 when the address cannot
// be listened on.
int run(int argc, char** argv) {
  Result<std::optional<ReceiverOptions>> parsed = parseArguments(argc, argv);
  if (!parsed.ok()) {
    // The usage text is a string_view, which promises no terminating zero, so its length is passed
    // along.
    std::fprintf(stderr, "%s\n%.*s", parsed.error().message.c_str(),
                 static_cast<int>(kUsage.size()), kUsage.data());
    return 2;
  }
  if (!parsed.value()) {
    std::fprintf(stderr, "%.*s", static_cast<int>(kUsage.size()), kUsage.data());
    return 0;
  }
  const ReceiverOptions& options = *parsed.value();

  // The signals are taken from a descriptor, so every thread must have them blocked.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  // New threads inherit this mask, so it has to be set before serve() starts any. An unblocked
  // SIGINT or SIGTERM would end the process by its default action instead of reaching the
  // descriptor.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // With SIGPIPE ignored, a write to a connection the client has closed fails with EPIPE instead
  // of ending the whole receiver.
  signal(SIGPIPE, SIG_IGN);
  const int signals = signalfd(-1, &stopSignals, SFD_CLOEXEC);

  Result<int> listener = listenOn(options.listen);
  if (!listener.ok()) {
    logLine("{}", listener.error().message);
    return 1;
  }
  logLine("listening on ws://{}{}", options.listen, options.path);
  serve(listener.value(), signals, options);
  close(listener.value());
  return 0;
}

}  // namespace
}  // namespace nimbrel::receiver

int main(int argc, char** argv) {
  return nimbrel::receiver::run(argc, argv);
}
