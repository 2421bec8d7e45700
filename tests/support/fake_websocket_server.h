#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/loopback_listener.h"

namespace nimbrel::testing {

// A monitoring server on 127.0.0.1 in a thread of the test, serving one connection at a time. It
// records the raw upgrade request, decodes the frames it receives with the shared decoder, and
// misbehaves on request.
class FakeWebSocketServer {
 public:
  enum class Behaviour {
    kAccept,
    kWrongAcceptValue,
    kStatus200,
    kForceDeflate,  // permessage-deflate with both no-context-takeover parameters
    kForceDeflateWithoutClientParameter,
    kCloseAfterHandshake,
    kSilent,       // reads the request and never answers
    kStopReading,  // accepts the upgrade and then reads nothing, so the client's writes back up
    // Accepts the upgrade, reads the first message and then vanishes without a word: every later
    // packet is dropped before the kernel sees it, so nothing is acknowledged and nothing reset.
    kVanishAfterFirstMessage,
    // Reads the first message and refuses it as a receiver refuses a report for another account:
    // a close frame with 1008 and "account_mismatch".
    kRefuseFirstMessage,
  };

  // TLS in front of the WebSocket: the server's certificate and key, and when `clientCAFile` is
  // given a client certificate that it verifies against that CA is required (the refusal is
  // OpenSSL's own alert). `verifyTime` judges the client's certificate at another moment (0: now),
  // `maxVersion` holds the protocol down (TLS1_2_VERSION, 0: none).
  struct Tls {
    std::string certificateFile;
    std::string keyFile;
    std::string clientCAFile;
    std::time_t verifyTime = 0;
    int maxVersion = 0;
  };

  explicit FakeWebSocketServer(Behaviour behaviour = Behaviour::kAccept,
                               std::optional<Tls> tls = std::nullopt);
  ~FakeWebSocketServer();
  FakeWebSocketServer(const FakeWebSocketServer&) = delete;
  FakeWebSocketServer& operator=(const FakeWebSocketServer&) = delete;

  int port() const { return listener_.port(); }
  std::string url(const std::string& pathAndQuery = "/ws") const;  // wss://127.0.0.1:PORT with TLS

  // The subject of the client certificate of each TLS handshake that succeeded, in order; empty
  // for a handshake without one.
  std::vector<std::string> clientCertificates() const;

  // The raw head of the first upgrade request (blank line included).
  std::optional<std::string> waitForRequest(std::chrono::milliseconds timeout);
  // The next complete message received, decompressed when the frames say so.
  std::optional<std::string> waitForMessage(std::chrono::milliseconds timeout);
  // Waits until the client has closed its connection; returns every byte it sent after the head.
  std::optional<std::string> waitForClientClose(std::chrono::milliseconds timeout);
  // Waits until the server has closed its side of a connection.
  bool waitForServerClose(std::chrono::milliseconds timeout);
  // A protocol error seen in the client's frames, empty when none.
  std::string frameError() const;

 private:
  void serve();
  void serveConnection(int connection);
  bool readUntilStop(int connection, std::string& into);
  void waitForStop();
  void vanish(int connection);
  void sendAll(int connection, std::string_view bytes);
  bool startTls(int connection);

  Behaviour behaviour_;
  LoopbackListener listener_{4};
  int wakePipe_[2] = {-1, -1};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<std::string> request_;
  std::deque<std::string> messages_;
  std::string frameBytes_;
  std::string frameError_;
  bool clientClosed_ = false;
  bool serverClosed_ = false;
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> tlsContext_{nullptr, SSL_CTX_free};
  std::unique_ptr<SSL, decltype(&SSL_free)> session_{nullptr, SSL_free};  // of the connection
  std::vector<std::string> clientCertificates_;
};

}  // namespace nimbrel::testing
