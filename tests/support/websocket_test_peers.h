#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/child_process.h"

// Real peers for the WebSocket client's tests, started and stopped by the test: a WebSocket server
// (python3-websockets), an HTTP proxy (tinyproxy), a SOCKS5 proxy (microsocks) and a test CA made
// with the openssl command at test time.
namespace nimbrel::testing {

// Runs a tool (openssl, say) to its end; throws with its standard error when it fails.
void runTool(const std::vector<std::string>& argv);

// A fresh folder under /tmp, removed with everything in it when the object goes.
class TemporaryDirectory {
 public:
  TemporaryDirectory();
  ~TemporaryDirectory();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A CA and a server certificate it signed, for the names "localhost" and kProxiedTargetAddress.
struct TestCertificates {
  std::string caFile;
  std::string caDirectory;  // the CA alone, under its hash name, as SSL_CERT_DIR wants it
  std::string certificateFile;
  std::string keyFile;
};
TestCertificates createTestCertificates(const std::string& directory);

// The WebSocket server; messages appear as lines of its output().
std::unique_ptr<ChildProcess> startPrintServer(const std::string& address, int port,
                                               const TestCertificates* tls = nullptr);

struct TinyproxySettings {
  std::string user;  // Basic authorisation required when not empty
  std::string password;
  int onlyConnectPort = 0;  // CONNECT refused to every other port when not 0
};
std::unique_ptr<ChildProcess> startTinyproxy(const std::string& directory, int port,
                                             const TinyproxySettings& settings = {});
std::unique_ptr<ChildProcess> startMicrosocks(int port);

// A proxy is never used for loopback targets, so the proxy tests dial this address, which they add
// to the loopback device of the test's own network namespace: the packets stay on loopback.
inline constexpr const char* kProxiedTargetAddress = "192.0.2.1";

// Adds kProxiedTargetAddress to loopback. Only inside a network namespace that holds nothing but
// loopback (as the test runner makes); false anywhere else, where the test must skip.
bool addProxiedTargetAddress();

}  // namespace nimbrel::testing
