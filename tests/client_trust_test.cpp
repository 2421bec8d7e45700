// The agents' CAs and CRL as operators get them wrong (missing, empty, the CRL of another CA, out
// of date) and as a fleet grows them (a CRL beyond what OpenSSL's own file opening is allowed in
// the static programs), and the account read from a certificate's subject.

#include "receiver/trust/client_trust.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <filesystem>
#include <fstream>

#include "receiver/trust/client_identity.h"
#include "support/child_process.h"
#include "support/intermediate_pki.h"
#include "support/websocket_test_peers.h"

namespace nimbrel::receiver {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;

void run(const std::vector<std::string>& argv,
         const std::map<std::string, std::string>& environment = {}) {
  ChildProcess process(argv, environment);
  ASSERT_EQ(process.wait(60s), 0) << process.errors();
}

class ClientTrustTest : public ::testing::Test {
 protected:
  void SetUp() override {
    run({kCA, "init", ca_});
    run({kCA, "init", other_});
    std::ofstream(notes_) << "someone's notes\n";
  }

  std::string path(const std::string& name) const { return directory_.path() + "/" + name; }

  static constexpr const char* kCA = NIMBREL_TEST_DATA_DIR "/../scripts/nimbrel-ca";
  testing::TemporaryDirectory directory_;
  std::string ca_ = path("ca");
  std::string other_ = path("other");
  std::string notes_ = path("notes.txt");
  SystemTime now_ = std::chrono::system_clock::now();
};

TEST_F(ClientTrustTest, EachFaultNamesTheFileAndSaysWhy) {
  const std::string missing = path("missing.pem");
  const std::string caFile = ca_ + "/ca.pem";
  const std::string crlFile = ca_ + "/crl.pem";
  const struct {
    std::string ca;
    std::string crl;
    std::string error;
  } cases[] = {
      {missing, "", "-client-ca " + missing + ": no such file or directory"},
      {notes_, "", "-client-ca " + notes_ + ": holds no PEM certificate"},
      {crlFile, "", "-client-ca " + crlFile + ": holds no PEM certificate"},
      {caFile, missing, "-crl " + missing + ": no such file or directory"},
      {caFile, notes_, "-crl " + notes_ + ": holds no PEM CRL"},
      {caFile, caFile, "-crl " + caFile + ": holds no PEM CRL"},
      {caFile, other_ + "/crl.pem",
       "-crl " + other_ + "/crl.pem: not signed by a CA of -client-ca " + caFile},
      {"/dev/zero", "", "-client-ca /dev/zero: a character device, not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    const auto loaded = loadClientTrust(c.ca, c.crl, now_);
    ASSERT_FALSE(loaded.ok());
    EXPECT_TRUE(loaded.error().message.starts_with(c.error)) << loaded.error().message;
  }
}

// The chain is checked whole, so the CRL of an intermediate CA counts, and only a CA of
// -client-ca can vouch for one; a CA without a CRL would refuse all it issued, which is said.
TEST_F(ClientTrustTest, EveryCAOfTheChainNeedsItsCRLSignedByACAOfClientCA) {
  const testing::IntermediatePKI pki(path("pki"));
  now_ = std::chrono::system_clock::now();  // the CAs begin now, after the fixture read the clock
  const auto whole = loadClientTrust(pki.casFile(), pki.crlsFile(), now_);
  ASSERT_TRUE(whole.ok()) << whole.error().message;
  EXPECT_TRUE(whole.value().warnings.empty());

  const auto rootOnly = loadClientTrust(pki.rootFile(), pki.crlsFile(), now_);
  ASSERT_FALSE(rootOnly.ok());
  EXPECT_EQ(rootOnly.error().message,
            "-crl " + pki.crlsFile() +
                ": a CRL of /CN=Fleet intermediate CA, which is not a CA of -client-ca " +
                pki.rootFile() + " (add that intermediate CA's certificate to -client-ca)");

  const auto noRootCRL = loadClientTrust(pki.casFile(), pki.intermediateCRLFile(), now_);
  ASSERT_TRUE(noRootCRL.ok()) << noRootCRL.error().message;
  ASSERT_EQ(noRootCRL.value().warnings.size(), 1U);
  EXPECT_EQ(noRootCRL.value().warnings[0],
            "warning: -crl " + pki.intermediateCRLFile() +
                ": no CRL of the CA /CN=Fleet root CA; the certificates it issued are refused");
}

TEST_F(ClientTrustTest, ACRLPastItsNextUpdateStillRevokesWithAWarning) {
  // The CRL was written in SetUp, after the fixture read the clock.
  now_ = std::chrono::system_clock::now();
  const auto now = loadClientTrust(ca_ + "/ca.pem", ca_ + "/crl.pem", now_);
  ASSERT_TRUE(now.ok()) << now.error().message;
  EXPECT_TRUE(now.value().warnings.empty());
  // nimbrel-ca writes a CRL for a year and a CA for ten.
  const auto later = loadClientTrust(ca_ + "/ca.pem", ca_ + "/crl.pem", now_ + 400 * 24h);
  ASSERT_TRUE(later.ok()) << later.error().message;
  ASSERT_EQ(later.value().warnings.size(), 1U);
  EXPECT_TRUE(
      later.value().warnings[0].starts_with("warning: -crl " + ca_ + "/crl.pem: expired on 20"))
      << later.value().warnings[0];
  EXPECT_TRUE(later.value().warnings[0].ends_with(
      "Z; what it lists is refused all the same (nimbrel-ca crl writes a new one)"));
}

// The static programs let OpenSSL open no file over 256 KiB by itself; a CRL is read whole
// whatever its size. 12,000 revocations make a CRL of about 500 KB.
TEST_F(ClientTrustTest, ALargeCRLIsReadWhole) {
  {
    std::ofstream index(ca_ + "/index.txt");
    for (int i = 0; i < 12000; ++i) {
      index << "R\t301001010000Z\t270101000000Z\t" << std::hex << std::uppercase << 0x100000 + i
            << "\tunknown\t/CN=acc" << std::dec << i << "\n";
    }
  }
  run({kCA, "crl", ca_});
  EXPECT_GT(std::filesystem::file_size(ca_ + "/crl.pem"), 256U * 1024U);
  const auto loaded = loadClientTrust(ca_ + "/ca.pem", ca_ + "/crl.pem", now_);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message;
  EXPECT_EQ(loaded.value().trust->revoked(), 12000U);
}

TEST_F(ClientTrustTest, TheAccountIsTheSubjectsOneCommonName) {
  const struct {
    std::string subject;
    std::string account;  // the error's start when it names none
    bool names;
  } cases[] = {
      {"/CN=acc456", "acc456", true},
      {"/O=Example/CN=acc 456/OU=fleet", "acc 456", true},
      {"/CN=compte-\xC3\xA9t\xC3\xA9", "compte-\xC3\xA9t\xC3\xA9", true},
      {"/O=Example", "the certificate's subject has no common name (CN)", false},
      {"/CN=a/CN=b", "the certificate's subject has more than one common name (CN)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.subject);
    const std::string file = path("subject.pem");
    run({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
         "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", path("subject.key"), "-out", file,
         "-days", "1", "-utf8", "-subj", c.subject});
    BIO* bio = BIO_new_file(file.c_str(), "r");
    ASSERT_NE(bio, nullptr);
    X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    ASSERT_NE(certificate, nullptr);
    const Result<std::string> account = certificateAccount(certificate);
    X509_free(certificate);
    ASSERT_EQ(account.ok(), c.names);
    if (c.names) {
      EXPECT_EQ(account.value(), c.account);
    } else {
      EXPECT_TRUE(account.error().message.starts_with(c.account)) << account.error().message;
    }
  }
}

}  // namespace
}  // namespace nimbrel::receiver
