/*
 * Runs the nimbrel-ca script, and openssl itself for a certificate already out of date, each as a
 * child process taken to its end. The constructor makes the CA in the directory, and the other
 * calls work on what it left there. A command that ends with a status other than 0 fails the test
 * through runToEnd.
 */
#include "support/agents_ca.h"

#include <gtest/gtest.h>

#include <regex>
#include <vector>

#include "support/child_process.h"

namespace nimbrel::testing {
namespace {

constexpr const char* kCA = NIMBREL_TEST_DATA_DIR "/../scripts/nimbrel-ca";

// The files and the serial that `nimbrel-ca issue` or `server` printed.
IssuedCertificate issuedFrom(const std::string& said) {
  std::smatch found;
  // Output holding "certificate /d/a.pem, key /d/a.key (serial 0A," gives those two paths and 0A.
  // Without a match the test fails but runs on, and the three fields come back empty.
  EXPECT_TRUE(std::regex_search(said, found,
                                std::regex("certificate (\\S+), key (\\S+) \\(serial (\\w+),")))
      << said;
  return {found[1], found[2], found[3]};
}

}  // namespace

AgentsCA::AgentsCA(std::string directory) : directory_(std::move(directory)) {
  runToEnd({kCA, "init", directory_});
}

IssuedCertificate AgentsCA::issue(const std::string& account, const std::string& days) const {
  return issuedFrom(runToEnd({kCA, "issue", directory_, account, days}));
}

IssuedCertificate AgentsCA::server(const std::vector<std::string>& names) const {
  std::vector<std::string> argv{kCA, "server", directory_};
  argv.insert(argv.end(), names.begin(), names.end());
  return issuedFrom(runToEnd(argv));
}

IssuedCertificate AgentsCA::issueExpired(const std::string& account) const {
  const std::string request = directory_ + "/expired.csr";
  IssuedCertificate issued{directory_ + "/expired.pem", directory_ + "/expired.key", ""};
  runToEnd({"/usr/bin/openssl", "req", "-new", "-newkey", "ec", "-pkeyopt",
            "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", issued.key, "-out", request,
            "-subj", "/CN=" + account});
  // Both dates are given outright, so the validity ended on 1 February 2020 whatever the day of
  // the test.
  runToEnd({"/usr/bin/openssl", "ca", "-config", directory_ + "/openssl.cnf", "-batch", "-notext",
            "-startdate", "20200101000000Z", "-enddate", "20200201000000Z", "-in", request, "-out",
            issued.certificate},
           {{"NIMBREL_CA_DIR", directory_}});
  return issued;
}

void AgentsCA::revoke(const IssuedCertificate& issued) const {
  runToEnd({kCA, "revoke", directory_, issued.certificate});
}

}  // namespace nimbrel::testing
