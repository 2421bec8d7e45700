/*
 * Starts the real programs that network tests talk to and makes the files they need: certificates
 * from openssl, a Python WebSocket server, tinyproxy and microsocks. Short-lived tools are run to
 * their end and throw on failure, while servers are returned as owned child processes only once
 * they are ready. Readiness is either a line the server prints or a port that accepts a
 * connection.
 */
#include "support/websocket_test_peers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace nimbrel::testing {
namespace {

using namespace std::chrono_literals;

// The output of a command up to its last line's end. The output is collected by a reader thread
// that may still be at work when the exit is seen, hence the wait for the text.
std::string runForOutput(const std::vector<std::string>& argv, const std::string& awaited = "\n") {
  ChildProcess process(argv);
  if (process.wait(60s) != 0) throw std::runtime_error(argv[0] + " failed: " + process.errors());
  // The result of this wait is not checked: if the awaited text does not come within 5 seconds,
  // the caller gets whatever was printed.
  process.waitForOutput(awaited, 5s);
  return process.output();
}

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
}

bool acceptsConnections(int port) {
  // The probe is a real connection that is closed at once, so the peer sees a client that comes
  // and goes without sending anything.
  const int fd = connectToLoopback(port);
  if (fd < 0) return false;
  close(fd);
  return true;
}

// For peers that announce nothing: waits until the port takes connections.
void waitUntilListening(int port, const ChildProcess& process) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!acceptsConnections(port)) {
    // The deadline is looked at only after a failed attempt, so a port that already listens passes
    // at once. A peer that exits early is noticed only when the 10 seconds are up, and its error
    // output then goes into the exception.
    if (std::chrono::steady_clock::now() > deadline) {
      throw std::runtime_error("peer did not listen: " + process.errors());
    }
    std::this_thread::sleep_for(5ms);
  }
}

}  // namespace

void runTool(const std::vector<std::string>& argv) {
  ChildProcess process(argv);
  if (process.wait(60s) != 0) {
    throw std::runtime_error(argv[0] + " failed: " + process.errors());
  }
}

TemporaryDirectory::TemporaryDirectory() {
  std::string pattern = "/tmp/nimbrel-test-XXXXXX";
  // mkdtemp replaces the X characters in place, so the string holds the real path afterwards.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TemporaryDirectory::~TemporaryDirectory() {
  // The error_code overload reports a failed removal without throwing, which a destructor must not
  // do.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

TestCertificates createTestCertificates(const std::string& directory) {
  TestCertificates files{directory + "/ca.pem", directory + "/ca-dir", directory + "/server.pem",
                         directory + "/server.key"};
  const std::string openssl = "/usr/bin/openssl";
  const std::string caKey = directory + "/ca.key";
  const std::string request = directory + "/server.csr";
  const std::string extensions = directory + "/server.ext";
  // The authority signs itself (-x509) and its key is left unencrypted (-nodes), so that no
  // command stops to ask for a passphrase.
  runTool({openssl, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
           "-nodes", "-keyout", caKey, "-out", files.caFile, "-days", "2", "-subj",
           "/CN=Nimbrel Test CA"});
  runTool({openssl, "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
           "-keyout", files.keyFile, "-out", request, "-subj", "/CN=localhost"});
  // The certificate is valid for localhost and for the proxied target's IP address, so a client
  // that checks names can reach the server by either. The extensions go in a file for the signing
  // step, since openssl x509 -req does not take them over from the request by default.
  writeFile(extensions, std::string("subjectAltName=DNS:localhost,IP:") + kProxiedTargetAddress +
                            "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
  runTool({openssl, "x509", "-req", "-in", request, "-CA", files.caFile, "-CAkey", caKey,
           "-CAcreateserial", "-out", files.certificateFile, "-days", "2", "-extfile", extensions});
  // OpenSSL finds an authority in a folder by a file named after its subject hash, with a counter
  // as suffix. A hash printed as "1a2b3c4d" and a newline gives 1a2b3c4d.0, so the newline has to
  // go first.
  std::string hash = runForOutput({openssl, "x509", "-hash", "-noout", "-in", files.caFile});
  while (!hash.empty() && hash.back() == '\n') hash.pop_back();
  std::filesystem::create_directory(files.caDirectory);
  std::filesystem::copy_file(files.caFile, files.caDirectory + "/" + hash + ".0");
  return files;
}

std::unique_ptr<ChildProcess> startPrintServer(const std::string& address, int port,
                                               const TestCertificates* tls) {
  std::vector<std::string> argv = {"/usr/bin/python3",
                                   NIMBREL_TEST_DATA_DIR "/support/websocket_print_server.py",
                                   address, std::to_string(port)};
  if (tls != nullptr) {
    argv.push_back(tls->certificateFile);
    argv.push_back(tls->keyFile);
  }
  auto server = std::make_unique<ChildProcess>(argv);
  // The server reports that it is listening, so no probing connection is needed and the first one
  // it sees is the test's own.
  if (!server->waitForOutput("listening\n", 20s)) {
    throw std::runtime_error("WebSocket server did not start: " + server->errors());
  }
  return server;
}

std::unique_ptr<ChildProcess> startTinyproxy(const std::string& directory, int port,
                                             const TinyproxySettings& settings) {
  std::string config = "Port " + std::to_string(port) +
                       "\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\nLogLevel Connect\n"
                       "Allow 127.0.0.1\n";
  // Without a user the proxy asks for no login, and without onlyConnectPort no ConnectPort line is
  // written.
  if (!settings.user.empty())
    config += "BasicAuth " + settings.user + " " + settings.password + "\n";
  if (settings.onlyConnectPort != 0) {
    config += "ConnectPort " + std::to_string(settings.onlyConnectPort) + "\n";
  }
  // The port is part of the file name, so several proxies can keep their configuration in one
  // folder.
  const std::string path = directory + "/tinyproxy-" + std::to_string(port) + ".conf";
  writeFile(path, config);
  // With -d tinyproxy stays in the foreground, so the child process held here is the proxy itself
  // and not a parent that has already exited.
  auto proxy = std::make_unique<ChildProcess>(
      std::vector<std::string>{"/usr/bin/tinyproxy", "-d", "-c", path});
  waitUntilListening(port, *proxy);
  return proxy;
}

std::unique_ptr<ChildProcess> startMicrosocks(int port) {
  auto proxy = std::make_unique<ChildProcess>(std::vector<std::string>{
      "/usr/bin/microsocks", "-i", "127.0.0.1", "-p", std::to_string(port)});
  waitUntilListening(port, *proxy);
  return proxy;
}

// Adds the address only where loopback is the sole interface, as in a fresh network namespace, so
// that a machine's ordinary network setup is left alone. False means the address is not there and
// the caller cannot use it.
bool addProxiedTargetAddress() {
  // /proc/self/net/dev lists the interfaces of this process's own network namespace.
  std::ifstream devices("/proc/self/net/dev");
  std::string line;
  int interfaces = 0;
  while (std::getline(devices, line)) {
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;  // the two heading lines
    const std::size_t start = line.find_first_not_of(' ');
    // The names are padded on the left: in "    lo: 0" the name starts at 4 and the colon is at 6,
    // which leaves the two characters "lo".
    if (line.substr(start, colon - start) != "lo") return false;
    ++interfaces;
  }
  if (interfaces != 1) return false;
  ChildProcess add(
      {"/usr/sbin/ip", "addr", "add", std::string(kProxiedTargetAddress) + "/32", "dev", "lo"});
  // The exit status is ignored because ip also fails when the address was added before; the
  // listing below decides instead.
  add.wait(10s);
  const std::string address = std::string(kProxiedTargetAddress) + "/32";
  const std::string shown = runForOutput({"/usr/sbin/ip", "addr", "show", "dev", "lo"}, address);
  return shown.find(address) != std::string::npos;
}

}  // namespace nimbrel::testing
