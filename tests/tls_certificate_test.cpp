// The receiver's certificate and key as operators get them wrong: missing, encrypted, swapped,
// expired.

#include "receiver/trust/tls_certificate.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/child_process.h"
#include "support/websocket_test_peers.h"

namespace nimbrel::receiver {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;

// Runs openssl and fails the test when it exits non-zero or is still running after 60 s. ASSERT_EQ
// returns from this helper alone, so the caller goes on to its next step. When called from SetUp,
// the fatal failure still keeps GoogleTest from running the test body.
void openssl(const std::vector<std::string>& arguments) {
  std::vector<std::string> argv = {"/usr/bin/openssl"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  ChildProcess process(argv);
  ASSERT_EQ(process.wait(60s), 0) << process.errors();
}

// GoogleTest builds a new fixture object for each test, so no test sees files another one left.
class TLSCertificateTest : public ::testing::Test {
 protected:
  // Runs after the members are initialised, so the certificate and its key already exist here.
  void SetUp() override {
    // Valid for two days from now; an encrypted copy of its key, and a key of another.
    openssl(
        {"pkey", "-in", tls_.keyFile, "-aes256", "-passout", "pass:secret", "-out", encrypted_});
    // A well-formed private key, so it gets past parsing and fails only when compared with the
    // certificate.
    openssl({"genpkey", "-algorithm", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-out",
             otherKey_});
    // The temporary stream closes at the end of this statement, so the text is on disk before a
    // test reads it.
    std::ofstream(notes_) << "someone's notes\n";
  }

  // Only joins names and creates nothing, which is how a test gets a path for a file that must not
  // exist.
  std::string path(const std::string& name) const { return directory_.path() + "/" + name; }

  // Must stay the first member: the initialisers below use its path, and being destroyed last it
  // removes the folder after they are gone.
  testing::TemporaryDirectory directory_;
  testing::TestCertificates tls_ = testing::createTestCertificates(directory_.path());
  std::string encrypted_ = path("encrypted.key");
  std::string otherKey_ = path("other.key");
  std::string notes_ = path("notes.txt");
  // The loader takes the time as an argument, so tests shift this value instead of waiting for a
  // certificate to expire.
  SystemTime now_ = std::chrono::system_clock::now();
};

TEST_F(TLSCertificateTest, LoadsACertificateWithItsNames) {
  auto loaded = loadServerCertificate(tls_.certificateFile, tls_.keyFile, now_);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message;
  EXPECT_NE(loaded.value().context, nullptr);
  // The certificate is also made for kProxiedTargetAddress, but that is an IP address and is not
  // expected among the DNS names.
  EXPECT_EQ(loaded.value().dnsNames, std::vector<std::string>{"localhost"});
  EXPECT_FALSE(loaded.value().warning);
}

TEST_F(TLSCertificateTest, EachFaultNamesTheFileAndSaysWhy) {
  const std::string missing = path("missing.pem");
  // Messages are compared whole, so a change of wording must be made here too. In the row with the
  // two files swapped both arguments are wrong, and the expected error is the one for -cert: the
  // certificate is reported before the key.
  const struct {
    std::string certificate;
    std::string key;
    std::string error;
  } cases[] = {
      {missing, tls_.keyFile, "-cert " + missing + ": no such file or directory"},
      {tls_.certificateFile, missing, "-key " + missing + ": no such file or directory"},
      {notes_, tls_.keyFile, "-cert " + notes_ + ": holds no PEM certificate"},
      {tls_.certificateFile, notes_, "-key " + notes_ + ": holds no PEM private key"},
      {tls_.keyFile, tls_.certificateFile, "-cert " + tls_.keyFile + ": holds no PEM certificate"},
      {tls_.certificateFile, tls_.certificateFile,
       "-key " + tls_.certificateFile + ": holds no PEM private key"},
      {tls_.certificateFile, encrypted_,
       "-key " + encrypted_ +
           ": is encrypted; the receiver takes a key without a pass phrase (openssl pkey -in KEY "
           "-out PLAIN-KEY writes one; keep it mode 0600)"},
      {tls_.certificateFile, otherKey_,
       "-key " + otherKey_ + ": not the key of the certificate in " + tls_.certificateFile},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    const auto loaded = loadServerCertificate(c.certificate, c.key, now_);
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error().message, c.error);
  }
}

TEST_F(TLSCertificateTest, ACertificateOutsideItsValidityIsServedWithAWarning) {
  // The certificate lasts two days, so 72 h from now is about a day past its end.
  const auto expired = loadServerCertificate(tls_.certificateFile, tls_.keyFile, now_ + 72h);
  ASSERT_TRUE(expired.ok()) << expired.error().message;
  ASSERT_TRUE(expired.value().warning);
  // The date depends on the day of the run, so only the fixed text around it is compared.
  EXPECT_TRUE(
      expired.value().warning->starts_with("-cert " + tls_.certificateFile + ": expired on 20"))
      << *expired.value().warning;
  EXPECT_TRUE(expired.value().warning->ends_with(
      "Z; served all the same, but clients that check it will refuse it"));
  const auto early = loadServerCertificate(tls_.certificateFile, tls_.keyFile, now_ - 24h);
  ASSERT_TRUE(early.ok()) << early.error().message;
  ASSERT_TRUE(early.value().warning);
  EXPECT_TRUE(
      early.value().warning->starts_with("-cert " + tls_.certificateFile + ": not valid before 20"))
      << *early.value().warning;
}

// On a terminal, an encrypted key used to stop the start at a pass-phrase prompt: a service
// waits there for ever. `script` gives the receiver a terminal of its own.
TEST_F(TLSCertificateTest, AnEncryptedKeyNeverPromptsOnTheTerminal) {
  const std::string command = std::string(NIMBREL_RECEIVER_BINARY) + " -listen 127.0.0.1:0 -cert " +
                              tls_.certificateFile + " -key " + encrypted_;
  // With -e, script exits with the status of the command it ran, so the 1 expected below is the
  // receiver's own. A receiver waiting at a prompt would use up the 20 s and give no status.
  ChildProcess receiver({"/usr/bin/script", "-qec", command, "/dev/null"});
  EXPECT_EQ(receiver.wait(20s), 1) << receiver.output();
  EXPECT_NE(receiver.output().find("-key " + encrypted_ + ": is encrypted;"), std::string::npos)
      << receiver.output();
  // The colon matters: the error message itself says "without a pass phrase (openssl", and only a
  // prompt would have the colon.
  EXPECT_EQ(receiver.output().find("pass phrase:"), std::string::npos) << receiver.output();
}

}  // namespace
}  // namespace nimbrel::receiver
