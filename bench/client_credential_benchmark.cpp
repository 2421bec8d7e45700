// Loading the client certificate, as every wss dial with NIMBREL_CLIENT_CERT and
// NIMBREL_CLIENT_KEY set does: both files read (the key into its wiped, undumped pages), parsed,
// and the key checked against the certificate. Made with the openssl command at start: a P-256 key
// and an RSA 3072 one, each with a self-signed certificate.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "net/tls/client_credential.h"
#include "support/test_environment.h"

namespace nimbrel {
namespace {

// The folder of both credentials, removed when the program ends.
struct CredentialFolder {
  CredentialFolder() {
    std::string pattern = "/tmp/nimbrel-bench-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path = pattern;
    for (const std::string kind : {"ec -pkeyopt ec_paramgen_curve:prime256v1", "rsa:3072"}) {
      const std::string stem = path + (kind[0] == 'e' ? "/ec" : "/rsa");
      const std::string command = "/usr/bin/openssl req -x509 -newkey " + kind +
                                  " -nodes -subj /CN=bench -days 2 -keyout " + stem + ".key -out " +
                                  stem + ".pem 2>/dev/null";
      if (std::system(command.c_str()) != 0) throw std::runtime_error("openssl failed");
    }
  }
  ~CredentialFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  std::string path;
};

const std::string& credentialFolder() {
  static const CredentialFolder folder;
  return folder.path;
}

void loadCredential(benchmark::State& state, const std::string& stem) {
  const std::string base = credentialFolder() + "/" + stem;
  const Environment environment = testing::environmentOf(
      {{"NIMBREL_CLIENT_CERT", base + ".pem"}, {"NIMBREL_CLIENT_KEY", base + ".key"}});
  for (auto _ : state) {
    auto loaded = loadClientCredential(environment);
    if (!loaded.ok()) state.SkipWithError(loaded.error().message.c_str());
    benchmark::DoNotOptimize(loaded);
  }
}
BENCHMARK_CAPTURE(loadCredential, p256, std::string("ec"))->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(loadCredential, rsa3072, std::string("rsa"))->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace nimbrel
