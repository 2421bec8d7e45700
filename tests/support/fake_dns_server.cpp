/*
 * Answers DNS queries from a list of rules so that a test controls what a resolver sees. One
 * thread polls the UDP socket, the listening TCP socket, the open connections and an eventfd for
 * stopping. Each query goes through handle(), which records it, picks a rule and queues a finished
 * answer with its due time; the loop sends answers as they fall due, so a delayed one does not
 * hold up others. Sockets, connections and the queue belong to that thread while it runs, and the
 * recorded questions are shared with the test under a mutex.
 */
#include "support/fake_dns_server.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <map>
#include <stdexcept>

namespace nimbrel::testing {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint16_t kTypeA = 1;
constexpr int kServerFailure = 2;
constexpr int kNameError = 3;

// Binds a socket of `type` to port 53 of `address` ("127.0.0.2" or "fe80::53%lo").
int bindTo(const std::string& address, int type) {
  // Zeroed storage large enough for either address family; the family is chosen by whether the
  // text holds a colon. Every failure returns -1 with no socket left open.
  sockaddr_storage storage{};
  socklen_t length = 0;
  int family = AF_INET;
  if (address.find(':') == std::string::npos) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(53);
    if (inet_pton(AF_INET, address.c_str(), &v4->sin_addr) != 1) return -1;
    length = sizeof *v4;
  } else {
    family = AF_INET6;
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(53);
    const std::size_t percent = address.find('%');
    if (inet_pton(AF_INET6, address.substr(0, percent).c_str(), &v6->sin6_addr) != 1) return -1;
    if (percent != std::string::npos) {
      // A link-local IPv6 address is ambiguous without its interface, so the name after '%'
      // becomes the scope ID.
      v6->sin6_scope_id = if_nametoindex(address.substr(percent + 1).c_str());
    }
    length = sizeof *v6;
  }
  const int fd = socket(family, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int on = 1;
  // Lets a new server bind the port while TCP connections of an earlier one are still in
  // TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0 ||
      (type == SOCK_STREAM && listen(fd, 16) != 0)) {
    close(fd);
    return -1;
  }
  return fd;
}

// DNS numbers are big-endian: bytes 01 02 give 258. The cast to unsigned char stops bytes from
// 0x80 up from being sign-extended. The caller makes sure that at + 1 is within the text.
std::uint16_t readShort(const std::string& bytes, std::size_t at) {
  return static_cast<std::uint16_t>((static_cast<unsigned char>(bytes[at]) << 8) |
                                    static_cast<unsigned char>(bytes[at + 1]));
}

void appendShort(std::string& bytes, unsigned value) {
  bytes += static_cast<char>((value >> 8) & 0xff);
  bytes += static_cast<char>(value & 0xff);
}

// The answer to `query` (whose question ends at `questionEnd`) under `rule`.
std::string answerTo(const std::string& query, std::size_t questionEnd,
                     const FakeDnsServer::Question& question, const FakeDnsServer::Rule* rule) {
  // No matching rule leaves the name error in place. An address rule asked for another type, or
  // holding text that is not an IPv4 address, gives code 0 with no record.
  int code = kNameError;
  std::array<unsigned char, 4> address{};
  bool withRecord = false;
  if (rule != nullptr && rule->action == FakeDnsServer::Action::kServerFailure) {
    code = kServerFailure;
  } else if (rule != nullptr) {
    code = 0;
    withRecord =
        question.type == kTypeA && inet_pton(AF_INET, rule->address.c_str(), address.data()) == 1;
  }
  std::string answer;
  appendShort(answer, question.id);
  // A response, recursion desired and available, authoritative for what it says.
  appendShort(answer, 0x8580 | code);
  // The four section counts: one question, zero or one answer, no authority and no additional
  // records. Only the question is copied from the query, so extra sections in it must not be
  // counted here.
  appendShort(answer, 1);
  appendShort(answer, withRecord ? 1 : 0);
  appendShort(answer, 0);
  appendShort(answer, 0);
  answer += query.substr(12, questionEnd - 12);
  if (withRecord) {
    // A compression pointer: the two top bits mark it and the rest is offset 12, where the
    // question begins right after the header.
    appendShort(answer, 0xc00c);  // the name of the question
    appendShort(answer, kTypeA);
    appendShort(answer, 1);
    // The time to live is 32 bits wide, written as a high half of 0 and a low half of 60 seconds.
    // The data length of 4 follows.
    appendShort(answer, 0);
    appendShort(answer, 60);
    appendShort(answer, 4);
    answer.append(reinterpret_cast<const char*>(address.data()), address.size());
  }
  return answer;
}

// Where the question of a parsed query ends.
std::size_t questionEndOf(const std::string& query) {
  // Relies on parseQuestion having accepted the query. The 5 covers the closing zero byte, the
  // type and the class: for "www" the zero is at 16 and the question ends at 21.
  std::size_t at = 12;
  while (at < query.size() && query[at] != 0) at += 1 + static_cast<unsigned char>(query[at]);
  return at + 5;
}

}  // namespace

bool parseQuestion(const std::string& query, FakeDnsServer::Question& question) {
  // The smallest query is a 12-byte header, a zero byte for the root name, and 2 bytes each for
  // type and class. Offset 4 holds the question count.
  if (query.size() < 17 || readShort(query, 4) != 1) return false;
  question.id = readShort(query, 0);
  question.name.clear();
  std::size_t at = 12;
  while (at < query.size() && query[at] != 0) {
    const std::size_t length = static_cast<unsigned char>(query[at]);
    // A length above 63 is not a plain label, which also rules out compression pointers. The
    // second test demands a byte after the label, so the next turn has a length or the closing
    // zero to read.
    if (length > 63 || at + 1 + length >= query.size()) return false;
    if (!question.name.empty()) question.name += '.';
    question.name += query.substr(at + 1, length);
    at += 1 + length;
  }
  if (at + 5 > query.size()) return false;
  question.type = readShort(query, at + 1);
  return true;
}

// An answer waiting for its time. With `connection` at -1 it goes by UDP to `peer`; otherwise it
// goes to that TCP connection and `peer` is unused.
struct FakeDnsServer::Pending {
  Clock::time_point due;
  std::string answer;
  sockaddr_storage peer{};
  socklen_t peerLength = 0;
  int connection = -1;  // TCP: the connection to answer on
};

FakeDnsServer::FakeDnsServer(const std::string& address, std::vector<Rule> rules)
    : rules_(std::move(rules)) {
  udp_ = bindTo(address, SOCK_DGRAM);
  tcp_ = bindTo(address, SOCK_STREAM);
  wake_ = eventfd(0, EFD_CLOEXEC);
  if (udp_ < 0 || tcp_ < 0 || wake_ < 0) {
    // The destructor does not run for an object whose constructor throws, so whatever did open is
    // closed here.
    if (udp_ >= 0) close(udp_);
    if (tcp_ >= 0) close(tcp_);
    if (wake_ >= 0) close(wake_);
    throw std::runtime_error("fake DNS server: cannot bind port 53 of " + address);
  }
  // Started last, because serve() uses the three descriptors at once.
  thread_ = std::thread([this] { serve(); });
}

FakeDnsServer::~FakeDnsServer() {
  const std::uint64_t one = 1;
  (void)write(wake_, &one, sizeof one);
  thread_.join();
  close(udp_);
  close(tcp_);
  close(wake_);
}

std::vector<FakeDnsServer::Question> FakeDnsServer::questions() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return questions_;
}

bool FakeDnsServer::waitForQuestion(const std::string& name,
                                    std::chrono::milliseconds timeout) const {
  const Clock::time_point deadline = Clock::now() + timeout;
  for (;;) {
    const std::vector<Question> asked = questions();
    if (std::any_of(asked.begin(), asked.end(),
                    [&](const Question& q) { return name.empty() || q.name == name; }))
      return true;
    if (Clock::now() >= deadline) return false;
    // poll ignores a negative descriptor, so this is just a sleep of 10 ms.
    pollfd none{-1, 0, 0};
    poll(&none, 1, 10);  // the questions arrive in the server's thread
  }
}

// The order of the rules matters: an empty name placed early hides those after it. The added dot
// keeps "example" from matching "notexample". Comparison is case-sensitive. The pointer refers
// into rules_, which stays unchanged while the thread runs, so no lock is taken.
const FakeDnsServer::Rule* FakeDnsServer::ruleFor(const std::string& name) const {
  for (const Rule& rule : rules_) {
    if (rule.name.empty() || name == rule.name ||
        (name.size() > rule.name.size() && name.ends_with("." + rule.name))) {
      return &rule;
    }
  }
  return nullptr;
}

void FakeDnsServer::handle(const std::string& query, Pending item, std::vector<Pending>& pending) {
  Question question;
  if (!parseQuestion(query, question)) return;
  question.tcp = item.connection >= 0;
  {
    // Recorded before the rule is applied, so waitForQuestion also sees questions that get no
    // answer.
    std::lock_guard<std::mutex> lock(mutex_);
    questions_.push_back(question);
  }
  const Rule* rule = ruleFor(question.name);
  if (rule != nullptr && rule->action == Action::kSilence) return;
  item.answer = answerTo(query, questionEndOf(query), question, rule);
  if (item.connection >= 0) {
    std::string framed;
    // Over TCP each message follows its 16-bit length. An A answer for "www" has 12 + 9 + 16 = 37
    // bytes, so 00 25 goes in front.
    appendShort(framed, static_cast<unsigned>(item.answer.size()));
    item.answer = framed + item.answer;
  }
  item.due = Clock::now() + (rule != nullptr ? rule->delay : std::chrono::milliseconds(0));
  pending.push_back(std::move(item));
}

void FakeDnsServer::serve() {
  std::vector<Pending> pending;
  // Open TCP connections and what has arrived on each: queries, each after its length.
  std::map<int, std::string> connections;
  for (;;) {
    // -1 lets poll sleep until something arrives; with answers queued, the nearest due time sets
    // the limit. Rounding up avoids a run of zero timeouts in the last fraction of a millisecond:
    // 0.4 ms left becomes 1.
    int timeout = -1;
    const Clock::time_point now = Clock::now();
    for (const Pending& item : pending) {
      const int left = static_cast<int>(std::max<long long>(
          0, std::chrono::ceil<std::chrono::milliseconds>(item.due - now).count()));
      timeout = timeout < 0 ? left : std::min(timeout, left);
    }
    // Positions 0 to 2 are fixed and connections start at 3. A connection accepted below is not in
    // this list and is first read on the next turn.
    std::vector<pollfd> entries{{wake_, POLLIN, 0}, {udp_, POLLIN, 0}, {tcp_, POLLIN, 0}};
    for (const auto& [connection, bytes] : connections) entries.push_back({connection, POLLIN, 0});
    poll(entries.data(), entries.size(), timeout);
    if ((entries[0].revents & POLLIN) != 0) break;

    if ((entries[1].revents & POLLIN) != 0) {
      std::array<char, 1500> buffer;
      Pending item;
      item.peerLength = sizeof item.peer;
      const ssize_t got = recvfrom(udp_, buffer.data(), buffer.size(), 0,
                                   reinterpret_cast<sockaddr*>(&item.peer), &item.peerLength);
      if (got > 0) handle(std::string(buffer.data(), static_cast<std::size_t>(got)), item, pending);
    }
    if ((entries[2].revents & POLLIN) != 0) {
      const int connection = accept4(tcp_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection >= 0) connections[connection];
    }
    for (std::size_t i = 3; i < entries.size(); ++i) {
      // Any event counts, not just POLLIN, so a hang-up or error also leads to the read that finds
      // the end.
      if (entries[i].revents == 0) continue;
      const int connection = entries[i].fd;
      std::string& bytes = connections[connection];
      std::array<char, 4096> buffer;
      const ssize_t got = read(connection, buffer.data(), buffer.size());
      if (got <= 0) {
        close(connection);
        connections.erase(connection);
        // The system may give the same number to the next connection, which would then receive an
        // answer meant for the old one.
        std::erase_if(pending, [&](const Pending& item) { return item.connection == connection; });
        continue;
      }
      bytes.append(buffer.data(), static_cast<std::size_t>(got));
      // A read may bring part of a query or several at once. Complete ones are taken off the front
      // and a partial one waits for more bytes.
      while (bytes.size() >= 2 && bytes.size() >= 2u + readShort(bytes, 0)) {
        const std::size_t length = readShort(bytes, 0);
        Pending item;
        item.connection = connection;
        handle(bytes.substr(2, length), item, pending);
        bytes.erase(0, 2 + length);
      }
    }

    // Taken after the reads, so an answer without delay leaves on the same turn it was queued.
    const Clock::time_point sendTime = Clock::now();
    for (auto it = pending.begin(); it != pending.end();) {
      if (it->due > sendTime) {
        ++it;
        continue;
      }
      if (it->connection >= 0) {
        (void)write(it->connection, it->answer.data(), it->answer.size());
      } else {
        sendto(udp_, it->answer.data(), it->answer.size(), 0,
               reinterpret_cast<const sockaddr*>(&it->peer), it->peerLength);
      }
      it = pending.erase(it);
    }
  }
  for (const auto& [connection, bytes] : connections) close(connection);
}

}  // namespace nimbrel::testing
