// The real binary, run as a user runs it, inside the test's loopback-only network namespace.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <regex>

#include "agent/options.h"
#include "support/child_process.h"

namespace nimbrel {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;

const std::string kBinary = NIMBREL_BINARY;

// The log without its date prefixes; the prefixes themselves are checked once here.
std::string withoutDates(const std::string& log) {
  static const std::regex kPrefix(R"((^|\n)\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  return std::regex_replace(log, kPrefix, "$1");
}

std::string usageText(const std::string& program) {
  char* buffer = nullptr;
  std::size_t size = 0;
  std::FILE* err = open_memstream(&buffer, &size);
  usage(program, err);
  std::fclose(err);
  std::string text(buffer, size);
  std::free(buffer);
  return text;
}

// Whether the process has SIGINT and SIGTERM blocked, i.e. routed to its signal watcher.
bool signalsRouted(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("SigBlk:", 0) == 0) {
      const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
      const unsigned long long wanted = (1ull << (SIGINT - 1)) | (1ull << (SIGTERM - 1));
      return (mask & wanted) == wanted;
    }
  }
  return false;
}

bool waitUntilSignalsRouted(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (signalsRouted(pid)) return true;
    std::this_thread::sleep_for(2ms);
  }
  return false;
}

TEST(AgentBinary, HelpAndOptionErrorsEndTheProcess) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;
  };
  const Case cases[] = {
      {{"-h"}, 0, ""},
      {{"-help", "-uid", "u"}, 0, ""},
      {{"-h", "-undefined"}, 0, ""},
      {{"-undefined"}, 2, "flag provided but not defined: -undefined\n"},
      {{"-help", "-undefined"}, 2, "flag provided but not defined: -undefined\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::vector<std::string> argv{kBinary};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    ChildProcess agent(argv);
    ASSERT_EQ(agent.wait(10s), c.status);
    EXPECT_TRUE(std::regex_search(agent.errors(),
                                  std::regex(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Nimbrel)")));
    EXPECT_EQ(withoutDates(agent.errors()),
              "Nimbrel 启动中...\n" + c.message + usageText(kBinary));
    EXPECT_EQ(agent.output(), "");
  }
}

TEST(AgentBinary, InterruptDuringTheStartUpDelayEndsTheRun) {
  ChildProcess agent({kBinary, "-uid", "u"});
  ASSERT_TRUE(waitUntilSignalsRouted(agent.pid()));
  // The second interrupt arrives while the first is handled: it is absorbed, not fatal.
  agent.signal(SIGINT);
  agent.signal(SIGINT);
  ASSERT_EQ(agent.wait(10s), 0);
  EXPECT_EQ(withoutDates(agent.errors()),
            "Nimbrel 启动中...\n"
            "警告: user_id或account_id未指定，可能影响实例管理功能\n"
            "收到退出信号: interrupt\n"
            "启动阶段被中断，退出\n");
}

}  // namespace
}  // namespace nimbrel
