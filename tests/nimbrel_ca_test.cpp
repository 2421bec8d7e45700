// scripts/nimbrel-ca as an operator meets it on a fresh machine: the folders it makes and their
// modes (the receiver's service reads the CA and the CRL itself, the keys stay root's), and every
// refusal, each of which leaves the CA as it was and says why.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/agents_ca.h"
#include "support/child_process.h"
#include "support/websocket_test_peers.h"

namespace nimbrel {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;

constexpr const char* kCA = NIMBREL_TEST_DATA_DIR "/../scripts/nimbrel-ca";

struct Ended {
  int status;
  std::string output;
  std::string errors;
};

Ended run(const std::vector<std::string>& arguments,
          const std::map<std::string, std::string>& environment = {}) {
  std::vector<std::string> argv{kCA};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  ChildProcess ca(argv, environment);
  const std::optional<int> status = ca.wait(60s);
  EXPECT_TRUE(status.has_value()) << "nimbrel-ca did not end";
  return {status.value_or(-1), ca.output(), ca.errors()};
}

unsigned modeOf(const std::string& path) {
  struct stat facts {};
  EXPECT_EQ(stat(path.c_str(), &facts), 0) << path;
  return facts.st_mode & 07777U;
}

// Every file below `folder`, with its contents: what a refusal must leave as it was.
std::map<std::string, std::string> snapshot(const std::string& folder) {
  std::map<std::string, std::string> files;
  if (!std::filesystem::exists(folder)) return files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    std::ifstream in(entry.path());
    files[entry.path().string()] =
        entry.is_directory() ? "(folder)" : std::string(std::istreambuf_iterator<char>(in), {});
  }
  return files;
}

TEST(NimbrelCATest, InitMakesTheFoldersAboveAndLeavesThePublicFilesReadableByAll) {
  const testing::TemporaryDirectory directory;
  const std::string etc = directory.path() + "/etc/nimbrel";
  const std::string dir = etc + "/agents-ca";
  const Ended init = run({"init", dir});
  ASSERT_EQ(init.status, 0) << init.errors;
  // Issued from a CA of its own: AgentsCA makes one where it is told.
  const testing::AgentsCA ca(directory.path() + "/second");
  const testing::IssuedCertificate agent = ca.issue("acc-a");
  const testing::IssuedCertificate receiver = ca.server({"receiver.example.com", "192.0.2.10"});

  struct Expected {
    std::string path;
    unsigned mode;
  };
  const std::vector<Expected> modes = {
      {etc, 0755},                   // made by init, passed through by the receiver's user
      {dir, 0755},                   // the receiver's user reads ca.pem and crl.pem in it
      {dir + "/ca.pem", 0644},       // -client-ca, and the agents' SSL_CERT_FILE
      {dir + "/crl.pem", 0644},      // -crl, read again on every reload
      {dir + "/ca.key", 0600},       // root's alone
      {dir + "/agents", 0700},       // the agents' keys
      {dir + "/servers", 0700},      // the receiver's keys
      {dir + "/openssl.cnf", 0600},  // the CA's records
      {agent.key, 0600},
      {agent.certificate, 0644},
      {receiver.key, 0600},
      {receiver.certificate, 0644},
  };
  for (const Expected& expected : modes) {
    SCOPED_TRACE(expected.path);
    EXPECT_EQ(modeOf(expected.path), expected.mode);
  }
  EXPECT_NE(init.output.find("CA: " + dir + "/ca.pem"), std::string::npos) << init.output;
  // Nothing of the build beside it is left behind.
  EXPECT_EQ(snapshot(etc).size(), snapshot(dir).size() + 1);
}

TEST(NimbrelCATest, TheReceiversCertificateNamesEveryNameAndAddressForServersAlone) {
  const testing::TemporaryDirectory directory;
  const testing::AgentsCA ca(directory.path() + "/ca");
  const testing::IssuedCertificate receiver =
      ca.server({"receiver.example.com", "*.fleet.example.com", "192.0.2.10", "2001:db8::1"});
  const std::string text =
      testing::runToEnd({"/usr/bin/openssl", "x509", "-in", receiver.certificate, "-noout", "-ext",
                         "subjectAltName,extendedKeyUsage", "-subject"});
  for (const char* expected :
       {"DNS:receiver.example.com, DNS:*.fleet.example.com, IP Address:192.0.2.10, "
        "IP Address:2001:DB8:0:0:0:0:0:1",
        "TLS Web Server Authentication", "CN = receiver.example.com"}) {
    EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
  }
  EXPECT_EQ(text.find("Client Authentication"), std::string::npos) << text;
}

TEST(NimbrelCATest, HelpAndUsage) {
  for (const char* help : {"-h", "-help", "--help"}) {
    SCOPED_TRACE(help);
    const Ended ended = run({help});
    EXPECT_EQ(ended.status, 0);
    EXPECT_NE(ended.output.find("nimbrel-ca server DIR [-days DAYS] NAME..."), std::string::npos)
        << ended.output;
  }
  for (const std::vector<std::string>& wrong :
       std::vector<std::vector<std::string>>{{}, {"init"}, {"sign", "dir"}, {"init", "a", "b"}}) {
    const Ended ended = run(wrong);
    EXPECT_EQ(ended.status, 2) << ended.errors;
    EXPECT_NE(ended.errors.find("nimbrel-ca init DIR"), std::string::npos) << ended.errors;
  }
}

// Each refusal says why, ends with status 1 and leaves the folders as they were: no half-made CA
// that a later command would take for none, no key without its certificate.
TEST(NimbrelCATest, ARefusalLeavesEverythingAsItWas) {
  const testing::TemporaryDirectory directory;
  const std::string& top = directory.path();
  const testing::AgentsCA existing(top + "/existing");
  std::filesystem::create_directories(top + "/not-a-ca/something");
  // An openssl that fails at its first key, and a PATH without any openssl.
  std::filesystem::create_directories(top + "/failing-openssl");
  std::filesystem::create_directories(top + "/no-openssl");
  {
    std::ofstream fake(top + "/failing-openssl/openssl");
    fake << "#!/bin/sh\n[ \"$1\" = req ] && { echo 'no entropy today' >&2; exit 1; }\n"
            "exec /usr/bin/openssl \"$@\"\n";
  }
  std::filesystem::permissions(top + "/failing-openssl/openssl", std::filesystem::perms::owner_all);
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  const std::map<std::string, std::string> failing{{"PATH", top + "/failing-openssl:" + path}};
  const std::map<std::string, std::string> none{{"PATH", top + "/no-openssl"}};

  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    std::map<std::string, std::string> environment;
    const char* said;
  };
  const std::vector<Case> cases = {
      {"openssl missing",
       {"init", top + "/fresh/agents-ca"},
       none,
       "the openssl command is missing (apt-get install openssl)"},
      {"openssl failing",
       {"init", top + "/fresh/agents-ca"},
       failing,
       "making the CA: no entropy today"},
      {"a CA already", {"init", top + "/existing"}, {}, "already holds a CA"},
      {"a folder of something else", {"init", top + "/not-a-ca"}, {}, "holds no CA: remove it"},
      {"no CA to issue from", {"issue", top + "/not-a-ca", "acc-a"}, {}, "holds no CA"},
      {"no folder to issue from", {"issue", top + "/nowhere", "acc-a"}, {}, "holds no CA"},
      {"the key failing",
       {"issue", top + "/existing", "acc-a"},
       failing,
       "making the key: no entropy today"},
      {"no days", {"issue", top + "/existing", "acc-a", "0"}, {}, "whole number of days"},
      {"an account of two lines", {"issue", top + "/existing", "acc\nb"}, {}, "line feed"},
      {"a name that is no name",
       {"server", top + "/existing", "a,DNS:evil"},
       {},
       "neither a DNS name nor an IP address"},
      {"a name with a space", {"server", top + "/existing", "a b"}, {}, "neither a DNS name"},
      {"the server's key failing",
       {"server", top + "/existing", "receiver"},
       failing,
       "making the key: no entropy today"},
      {"revoking what it did not issue",
       {"revoke", top + "/existing", "ABCDEF"},
       {},
       "neither a certificate file nor a serial"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = snapshot(top);
    const Ended ended = run(c.arguments, c.environment);
    EXPECT_EQ(ended.status, 1) << ended.errors;
    EXPECT_NE(ended.errors.find(c.said), std::string::npos) << ended.errors;
    const auto after = snapshot(top);
    // init makes the folders above its own before anything can fail; nothing else changes.
    for (const auto& [file, contents] : after) {
      if (file == top + "/fresh") continue;
      const auto was = before.find(file);
      EXPECT_TRUE(was != before.end() && was->second == contents) << file << " changed";
    }
    for (const auto& [file, contents] : before) EXPECT_TRUE(after.count(file)) << file << " gone";
  }
}

}  // namespace
}  // namespace nimbrel
