#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace nimbrel::testing {

// A DNS server of the test's own on port 53 of one address of the test's network namespace
// ("127.0.0.1", "127.0.0.2", "fe80::53%lo"), over UDP and TCP, in a thread. Each question is
// answered by the first rule whose name matches the asked name or is a suffix of it at a label
// boundary; a name no rule matches gets NXDOMAIN. It records every question it was asked.
class FakeDnsServer {
 public:
  enum class Action {
    kAddress,        // the rule's IPv4 address for A, no record (NOERROR) for other types
    kServerFailure,  // SERVFAIL
    kSilence,        // no answer at all
  };
  struct Rule {
    std::string name;  // "srv.example" matches srv.example and every name under it; "" every name
    Action action = Action::kAddress;
    std::string address;                 // for kAddress
    std::chrono::milliseconds delay{0};  // before the answer goes out
  };
  struct Question {
    std::string name;  // without the final dot, as asked
    std::uint16_t type = 0;
    std::uint16_t id = 0;
    bool tcp = false;
  };

  // Throws std::runtime_error when the address cannot be bound.
  FakeDnsServer(const std::string& address, std::vector<Rule> rules);
  ~FakeDnsServer();
  FakeDnsServer(const FakeDnsServer&) = delete;
  FakeDnsServer& operator=(const FakeDnsServer&) = delete;

  std::vector<Question> questions() const;
  // Whether `name` (any name when empty) was asked within `timeout` (at once when it already was).
  bool waitForQuestion(const std::string& name, std::chrono::milliseconds timeout) const;

 private:
  struct Pending;
  void serve();
  // Records the question of `query` and queues its answer, to go back as `item` says.
  void handle(const std::string& query, Pending item, std::vector<Pending>& pending);
  const Rule* ruleFor(const std::string& name) const;

  std::vector<Rule> rules_;
  int udp_ = -1;
  int tcp_ = -1;
  int wake_ = -1;  // an eventfd that ends the thread
  mutable std::mutex mutex_;
  std::vector<Question> questions_;
  std::thread thread_;
};

// The question a DNS query asks, and the query's ID; false when it does not parse.
bool parseQuestion(const std::string& query, FakeDnsServer::Question& question);

}  // namespace nimbrel::testing
