// The receiver's TLS path against peers that cut their records where they like, update their keys,
// stall, send alerts, close without close_notify or never read: a client of the test's own whose
// OpenSSL writes into memory, so that each test chooses how the records reach the socket.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>

#include "receiver/receiver.h"
#include "report/instance_metadata.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/receiver_environment.h"
#include "support/websocket_test_peers.h"

namespace nimbrel::receiver {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

std::string reportOf(const std::string& instance) {
  return encodeReportJSON({instance, "t3.micro", "u1", "a1", "192.0.2.7", "eu-west-1",
                           "2024-05-01T13:45:07Z", "2024-05-01T13:45:07Z"});
}

// A client's frame, masked (with a key of no consequence).
std::string clientFrame(unsigned opcode, const std::string& payload, bool fin = true) {
  std::string frame;
  frame += static_cast<char>((fin ? 0x80 : 0) | opcode);
  if (payload.size() < 126) {
    frame += static_cast<char>(0x80 | payload.size());
  } else {
    frame += static_cast<char>(0x80 | 126);
    frame += static_cast<char>(payload.size() >> 8);
    frame += static_cast<char>(payload.size() & 0xff);
  }
  const char key[4] = {0x11, 0x22, 0x33, 0x44};
  frame.append(key, 4);
  for (std::size_t i = 0; i < payload.size(); ++i)
    frame += static_cast<char>(payload[i] ^ key[i % 4]);
  return frame;
}

const std::string kOpening =
    "GET /ws HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

// A plaintext fatal alert record (handshake_failure), as a peer may send at any step.
const std::string kAlert("\x15\x03\x03\x00\x02\x02\x28", 7);

// A TLS client whose records pass through memory: write() makes records of the sizes asked and
// send() puts bytes on the socket in pieces of the size asked, each a send() of its own.
class ScriptedClient {
 public:
  ScriptedClient(std::uint16_t port, const std::string& caFile, int maxVersion = TLS1_3_VERSION)
      : context_(SSL_CTX_new(TLS_client_method())) {
    SSL_CTX_load_verify_locations(context_, caFile.c_str(), nullptr);
    SSL_CTX_set_verify(context_, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_max_proto_version(context_, maxVersion);
    if (maxVersion < TLS1_2_VERSION) {
      SSL_CTX_set_min_proto_version(context_, maxVersion);
      SSL_CTX_set_security_level(context_, 0);
    }
    ssl_ = SSL_new(context_);
    SSL_set_tlsext_host_name(ssl_, "localhost");
    SSL_set1_host(ssl_, "localhost");
    input_ = BIO_new(BIO_s_mem());
    output_ = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl_, input_, output_);
    SSL_set_connect_state(ssl_);
    socket_ = ::socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    setsockopt(socket_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~ScriptedClient() {
    SSL_free(ssl_);
    SSL_CTX_free(context_);
    if (socket_ >= 0) ::close(socket_);
  }
  ScriptedClient(const ScriptedClient&) = delete;
  ScriptedClient& operator=(const ScriptedClient&) = delete;

  bool connected() const { return connected_; }
  SSL* ssl() { return ssl_; }

  // Puts what OpenSSL wrote on the socket, `piece` bytes a send.
  void flush(std::size_t piece = SIZE_MAX) { send(taken(), piece); }

  void send(const std::string& bytes, std::size_t piece = SIZE_MAX) {
    for (std::size_t at = 0; at < bytes.size();) {
      const std::size_t size = std::min(piece, bytes.size() - at);
      const ssize_t sent = ::send(socket_, bytes.data() + at, size, MSG_NOSIGNAL);
      if (sent <= 0) return;
      at += static_cast<std::size_t>(sent);
    }
  }

  // Drives the handshake to its end; false when it failed or the receiver went quiet for 5 s.
  bool handshake(std::size_t piece = SIZE_MAX) {
    for (;;) {
      const int result = SSL_do_handshake(ssl_);
      flush(piece);
      if (result == 1) return true;
      if (SSL_get_error(ssl_, result) != SSL_ERROR_WANT_READ || !receive(5s)) return false;
    }
  }

  // `plain` as records of `record` bytes each, on the socket in pieces of `piece` bytes.
  void write(const std::string& plain, std::size_t record = 16384, std::size_t piece = SIZE_MAX) {
    for (std::size_t at = 0; at < plain.size(); at += record) {
      const std::string part = plain.substr(at, record);
      SSL_write(ssl_, part.data(), static_cast<int>(part.size()));
    }
    flush(piece);
  }

  // The receiver's plaintext up to and with `end`; empty when it closed or went quiet first.
  std::string readUntil(const std::string& end) {
    while (plain_.find(end) == std::string::npos) {
      if (!readSome()) return {};
    }
    const std::size_t at = plain_.find(end) + end.size();
    std::string got = plain_.substr(0, at);
    plain_.erase(0, at);
    return got;
  }

  // The code of the receiver's close frame, skipping the frames before it; nothing when the
  // connection ended without one.
  std::optional<int> closeCode() {
    for (;;) {
      while (plain_.size() >= 2) {
        const std::size_t length = static_cast<unsigned char>(plain_[1]) & 0x7f;
        if (plain_.size() < 2 + length) break;
        const unsigned opcode = static_cast<unsigned char>(plain_[0]) & 0x0f;
        if (opcode == 0x8 && length >= 2) {
          return (static_cast<unsigned char>(plain_[2]) << 8) |
                 static_cast<unsigned char>(plain_[3]);
        }
        plain_.erase(0, 2 + length);
      }
      if (!readSome()) return std::nullopt;
    }
  }

  // Whether the receiver ended the connection (end of stream, a reset, or an alert) within 10 s.
  bool endedByReceiver() {
    for (;;) {
      char buffer[4096];
      pollfd waiting{socket_, POLLIN, 0};
      if (::poll(&waiting, 1, 10'000) <= 0) return false;
      const ssize_t got = ::recv(socket_, buffer, sizeof buffer, 0);
      if (got <= 0) return true;
    }
  }

  void shutdownSocket() { ::shutdown(socket_, SHUT_WR); }

 private:
  std::string taken() {
    std::string bytes;
    char buffer[4096];
    int got = 0;
    while ((got = BIO_read(output_, buffer, sizeof buffer)) > 0) bytes.append(buffer, got);
    return bytes;
  }

  bool receive(std::chrono::milliseconds wait) {
    pollfd waiting{socket_, POLLIN, 0};
    if (::poll(&waiting, 1, static_cast<int>(wait.count())) <= 0) return false;
    char buffer[4096];
    const ssize_t got = ::recv(socket_, buffer, sizeof buffer, 0);
    if (got <= 0) return false;
    BIO_write(input_, buffer, static_cast<int>(got));
    return true;
  }

  bool readSome() {
    char buffer[4096];
    for (;;) {
      const int got = SSL_read(ssl_, buffer, sizeof buffer);
      flush();
      if (got > 0) {
        plain_.append(buffer, got);
        return true;
      }
      if (SSL_get_error(ssl_, got) != SSL_ERROR_WANT_READ || !receive(10s)) return false;
    }
  }

  SSL_CTX* context_;
  SSL* ssl_;
  BIO* input_;
  BIO* output_;
  int socket_ = -1;
  bool connected_ = false;
  std::string plain_;
};

class ReceiverTLSPeersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ReceiverOptions options;
    options.listen = "127.0.0.1:0";
    options.quiet = true;
    options.certificateFile = tls_.certificateFile;
    options.keyFile = tls_.keyFile;
    // The handshake deadline is this too: the stalled peers are closed within a second.
    options.idleTimeout = 1s;
    auto started = Receiver::start(options, testing::receiverEnvironment());
    ASSERT_TRUE(started.ok()) << started.error().message;
    receiver_ = std::move(started).value();
  }

  std::unique_ptr<ScriptedClient> client(int maxVersion = TLS1_3_VERSION) {
    return std::make_unique<ScriptedClient>(receiver_->port(), tls_.caFile, maxVersion);
  }

  // A client whose WebSocket opening was answered.
  std::unique_ptr<ScriptedClient> opened() {
    auto peer = client();
    EXPECT_TRUE(peer->handshake());
    peer->write(kOpening);
    EXPECT_TRUE(peer->readUntil("\r\n\r\n").starts_with("HTTP/1.1 101"));
    return peer;
  }

  bool holds(const std::string& instance) {
    const Moment now{std::chrono::system_clock::now(), std::chrono::steady_clock::now()};
    for (const Fleet::Listed& listed : receiver_->fleet().list(now)) {
      if (listed.key.second == instance) return true;
    }
    return false;
  }

  bool reported(const std::string& instance) {
    return eventually([&] { return holds(instance); });
  }

  // Every connection has ended: the receiver holds nothing of the peers.
  bool allEnded() {
    return eventually([&] { return receiver_->metrics().connectionsOpen() == 0; });
  }

  testing::TemporaryDirectory directory_;
  testing::TestCertificates tls_ = testing::createTestCertificates(directory_.path());
  std::unique_ptr<Receiver> receiver_;
};

// However the peer cuts its records and puts them on the wire, the reports arrive whole.
struct Delivery {
  const char* name;
  std::function<void(ScriptedClient&)> send;  // the opening and the reports of i-1 and i-2
};

void PrintTo(const Delivery& delivery, std::ostream* out) {
  *out << delivery.name;
}

class ReceiverTLSDeliveryTest : public ReceiverTLSPeersTest,
                                public ::testing::WithParamInterface<Delivery> {};

TEST_P(ReceiverTLSDeliveryTest, ReportsArriveWholeAndTheConnectionStaysOpen) {
  auto peer = client();
  ASSERT_TRUE(peer->connected());
  GetParam().send(*peer);
  EXPECT_TRUE(reported("i-1"));
  EXPECT_TRUE(reported("i-2"));
  // The connection is still served: a ping is answered with a pong (0x8a).
  peer->write(clientFrame(0x9, "still-there"));
  EXPECT_FALSE(peer->readUntil("still-there").empty());
}

void openedPlainly(ScriptedClient& peer) {
  ASSERT_TRUE(peer.handshake());
  peer.write(kOpening);
  ASSERT_TRUE(peer.readUntil("\r\n\r\n").starts_with("HTTP/1.1 101"));
}

INSTANTIATE_TEST_SUITE_P(
    Records, ReceiverTLSDeliveryTest,
    ::testing::Values(
        Delivery{"EveryByteASendOfItsOwn",
                 [](ScriptedClient& peer) {
                   ASSERT_TRUE(peer.handshake(1));
                   peer.write(kOpening, 16384, 1);
                   ASSERT_TRUE(peer.readUntil("\r\n\r\n").starts_with("HTTP/1.1 101"));
                   peer.write(clientFrame(0x1, reportOf("i-1")), 16384, 1);
                   peer.write(clientFrame(0x1, reportOf("i-2")), 16384, 1);
                 }},
        // The client does not wait for the 101: the opening's records and the first frame's
        // come at once, a record boundary inside the request and one inside the frame's head.
        Delivery{"RecordsAcrossTheOpeningAndTheFirstFrame",
                 [](ScriptedClient& peer) {
                   ASSERT_TRUE(peer.handshake());
                   const std::string first = clientFrame(0x1, reportOf("i-1"));
                   SSL_write(peer.ssl(), kOpening.data(), 40);
                   SSL_write(peer.ssl(), kOpening.data() + 40,
                             static_cast<int>(kOpening.size() - 40));
                   SSL_write(peer.ssl(), first.data(), 1);
                   SSL_write(peer.ssl(), first.data() + 1, static_cast<int>(first.size() - 1));
                   peer.flush(100);
                   ASSERT_TRUE(peer.readUntil("\r\n\r\n").starts_with("HTTP/1.1 101"));
                   peer.write(clientFrame(0x1, reportOf("i-2")));
                 }},
        Delivery{"SeveralFramesInOneRecord",
                 [](ScriptedClient& peer) {
                   openedPlainly(peer);
                   peer.write(clientFrame(0x9, "ping") + clientFrame(0x1, reportOf("i-1")) +
                              clientFrame(0x1, reportOf("i-2")));
                 }},
        Delivery{"OneFrameOverManyRecords",
                 [](ScriptedClient& peer) {
                   openedPlainly(peer);
                   peer.write(clientFrame(0x1, reportOf("i-1")), 7);
                   peer.write(clientFrame(0x1, reportOf("i-2")), 1);
                 }},
        Delivery{"OneMessageOverFragmentsWithAPingBetween",
                 [](ScriptedClient& peer) {
                   openedPlainly(peer);
                   const std::string report = reportOf("i-1");
                   peer.write(clientFrame(0x1, report.substr(0, 10), false) +
                              clientFrame(0x9, "between") + clientFrame(0x0, report.substr(10)));
                   peer.write(clientFrame(0x1, reportOf("i-2")));
                 }},
        Delivery{"KeyUpdateNotRequested",
                 [](ScriptedClient& peer) {
                   openedPlainly(peer);
                   peer.write(clientFrame(0x1, reportOf("i-1")));
                   ASSERT_EQ(SSL_key_update(peer.ssl(), SSL_KEY_UPDATE_NOT_REQUESTED), 1);
                   peer.write(clientFrame(0x1, reportOf("i-2")));
                 }},
        // The receiver answers with a key update of its own before its next record (the pong).
        Delivery{"KeyUpdateRequested",
                 [](ScriptedClient& peer) {
                   openedPlainly(peer);
                   peer.write(clientFrame(0x1, reportOf("i-1")));
                   ASSERT_EQ(SSL_key_update(peer.ssl(), SSL_KEY_UPDATE_REQUESTED), 1);
                   peer.write(clientFrame(0x1, reportOf("i-2")));
                 }}),
    [](const auto& info) { return std::string(info.param.name); });

// A peer that breaks off or breaks the protocol at any step: the receiver ends its connection,
// keeps nothing of it, and goes on serving.
struct Breach {
  const char* name;
  std::function<void(ReceiverTLSPeersTest&, ScriptedClient&)> act;
  bool receiverEnds;  // else the client ends it and the receiver must notice
};

void PrintTo(const Breach& breach, std::ostream* out) {
  *out << breach.name;
}

class ReceiverTLSBreachTest : public ReceiverTLSPeersTest,
                              public ::testing::WithParamInterface<Breach> {};

TEST_P(ReceiverTLSBreachTest, TheConnectionEndsAndTheReceiverServesOn) {
  auto peer =
      client(GetParam().name == std::string("Tls11Refused") ? TLS1_1_VERSION : TLS1_3_VERSION);
  ASSERT_TRUE(peer->connected());
  GetParam().act(*this, *peer);
  if (GetParam().receiverEnds) {
    EXPECT_TRUE(peer->endedByReceiver());
  } else {
    peer.reset();
  }
  EXPECT_TRUE(allEnded());
  EXPECT_FALSE(holds("i-broken"));
  auto next = opened();
  next->write(clientFrame(0x1, reportOf("i-after")));
  EXPECT_TRUE(reported("i-after"));
}

void handshaken(ReceiverTLSPeersTest& /*unused*/, ScriptedClient& peer) {
  ASSERT_TRUE(peer.handshake());
}

void upgraded(ReceiverTLSPeersTest& test, ScriptedClient& peer) {
  handshaken(test, peer);
  peer.write(kOpening);
  ASSERT_TRUE(peer.readUntil("\r\n\r\n").starts_with("HTTP/1.1 101"));
}

INSTANTIATE_TEST_SUITE_P(
    Peers, ReceiverTLSBreachTest,
    ::testing::Values(
        // Stalls at each flight of the handshake, in the request and after the opening: closed
        // at the deadline.
        Breach{"StallsBeforeTheClientHello", [](auto&, ScriptedClient&) {}, true},
        Breach{"StallsInTheClientHello",
               [](auto&, ScriptedClient& peer) {
                 SSL_do_handshake(peer.ssl());
                 std::string hello;
                 char buffer[4096];
                 const int got = BIO_read(SSL_get_wbio(peer.ssl()), buffer, sizeof buffer);
                 ASSERT_GT(got, 10);
                 peer.send(std::string(buffer, static_cast<std::size_t>(got / 2)));
               },
               true},
        Breach{"StallsBeforeItsFinished",
               [](auto&, ScriptedClient& peer) {
                 SSL_do_handshake(peer.ssl());
                 peer.flush();  // the ClientHello; the server's flight is left unanswered
               },
               true},
        Breach{"StallsInTheRequest",
               [](auto& test, ScriptedClient& peer) {
                 handshaken(test, peer);
                 peer.write(kOpening.substr(0, 30));
               },
               true},
        Breach{"StallsInAFrame",
               [](auto& test, ScriptedClient& peer) {
                 upgraded(test, peer);
                 peer.write(clientFrame(0x1, reportOf("i-broken")).substr(0, 20));
               },
               true},
        // Alerts at each step.
        Breach{"AlertForAClientHello", [](auto&, ScriptedClient& peer) { peer.send(kAlert); },
               true},
        Breach{"AlertAfterTheServersFlight",
               [](auto&, ScriptedClient& peer) {
                 SSL_do_handshake(peer.ssl());
                 peer.flush();
                 peer.send(kAlert);
               },
               true},
        Breach{"AlertInTheRequest",
               [](auto& test, ScriptedClient& peer) {
                 handshaken(test, peer);
                 peer.write(kOpening.substr(0, 30));
                 peer.send(kAlert);
               },
               true},
        Breach{"AlertAfterTheOpening",
               [](auto& test, ScriptedClient& peer) {
                 upgraded(test, peer);
                 peer.send(kAlert);
               },
               true},
        // A record longer than TLS allows (16 KiB of plaintext and its overhead).
        Breach{"ARecordOver16KiB",
               [](auto& test, ScriptedClient& peer) {
                 upgraded(test, peer);
                 std::string record("\x17\x03\x03\x48\x01", 5);
                 record += std::string(0x4801, 'x');
                 peer.send(record);
               },
               true},
        Breach{"Tls11Refused", [](auto&, ScriptedClient& peer) { EXPECT_FALSE(peer.handshake()); },
               true},
        // Endings the receiver only sees: no close_notify, or one in the middle of a message.
        Breach{"EndsWithoutCloseNotify",
               [](auto& test, ScriptedClient& peer) {
                 upgraded(test, peer);
                 peer.write(clientFrame(0x1, reportOf("i-broken")).substr(0, 20));
                 peer.shutdownSocket();
               },
               false},
        Breach{"CloseNotifyInTheMiddleOfAMessage",
               [](auto& test, ScriptedClient& peer) {
                 upgraded(test, peer);
                 peer.write(clientFrame(0x1, reportOf("i-broken")).substr(0, 20));
                 SSL_shutdown(peer.ssl());
                 peer.flush();
               },
               true}),
    [](const auto& info) { return std::string(info.param.name); });

// TLS 1.2 renegotiation asked by the client is refused: the receiver answers its new ClientHello
// with no_renegotiation.
TEST_F(ReceiverTLSPeersTest, RenegotiationIsRefused) {
  auto peer = client(TLS1_2_VERSION);
  ASSERT_TRUE(peer->handshake());
  peer->write(kOpening);
  ASSERT_TRUE(peer->readUntil("\r\n\r\n").starts_with("HTTP/1.1 101"));
  ASSERT_EQ(SSL_renegotiate(peer->ssl()), 1);
  EXPECT_FALSE(peer->handshake());
  EXPECT_EQ(ERR_GET_REASON(ERR_peek_last_error()), SSL_R_NO_RENEGOTIATION);
  ERR_clear_error();
}

// The key exchange is X25519 or P-256, whatever group the client's first key share is of: a
// connection keeps its key shares while it is open. A client that offers neither is refused.
TEST_F(ReceiverTLSPeersTest, TheKeyExchangeIsX25519OrP256) {
  struct Case {
    const char* groups;  // the client's, its first key share's group first
    int version;
    int negotiated;  // the group's NID, or 0 when the handshake fails
  };
  const Case cases[] = {
      {"P-384:P-521:P-256:X25519", TLS1_3_VERSION, NID_X25519},
      {"X25519:P-256", TLS1_3_VERSION, NID_X25519},
      {"P-384:P-256", TLS1_3_VERSION, NID_X9_62_prime256v1},
      {"P-256", TLS1_2_VERSION, NID_X9_62_prime256v1},
      {"P-384:P-521", TLS1_3_VERSION, 0},
  };
  for (const Case& expected : cases) {
    SCOPED_TRACE(std::string(expected.groups) + (expected.version == TLS1_2_VERSION ? " 1.2" : ""));
    auto peer = client(expected.version);
    ASSERT_EQ(SSL_set1_groups_list(peer->ssl(), expected.groups), 1);
    const bool shook = peer->handshake();
    ERR_clear_error();
    EXPECT_EQ(shook, expected.negotiated != 0);
    if (shook) {
      EXPECT_EQ(SSL_get_negotiated_group(peer->ssl()), expected.negotiated);
    }
  }
}

// A client that resumes a session and sends its opening and a report as early data (0-RTT), as if
// the receiver had allowed it: the receiver never does, so the early data is dropped unread and the
// connection goes on as a full one.
TEST_F(ReceiverTLSPeersTest, EarlyDataIsRefused) {
  auto first = opened();
  first->write(clientFrame(0x9, "ticket"));
  ASSERT_FALSE(first->readUntil("ticket").empty());  // the session tickets came before the pong
  SSL_SESSION* session = SSL_get1_session(first->ssl());
  ASSERT_NE(session, nullptr);
  ASSERT_EQ(SSL_SESSION_is_resumable(session), 1);
  ASSERT_EQ(SSL_SESSION_set_max_early_data(session, 16384), 1);

  auto peer = client();
  ASSERT_EQ(SSL_set_session(peer->ssl(), session), 1);
  SSL_SESSION_free(session);
  const std::string early = kOpening + clientFrame(0x1, reportOf("i-early"));
  std::size_t written = 0;
  ASSERT_EQ(SSL_write_early_data(peer->ssl(), early.data(), early.size(), &written), 1);
  ASSERT_TRUE(peer->handshake());
  EXPECT_EQ(SSL_session_reused(peer->ssl()), 1);  // resumed: the early data alone is refused
  EXPECT_EQ(SSL_get_early_data_status(peer->ssl()), SSL_EARLY_DATA_REJECTED);
  peer->write(kOpening);
  ASSERT_TRUE(peer->readUntil("\r\n\r\n").starts_with("HTTP/1.1 101"));
  peer->write(clientFrame(0x1, reportOf("i-after-early")));
  EXPECT_TRUE(reported("i-after-early"));
  EXPECT_FALSE(holds("i-early"));
}

// A client that sends pings and never reads the pongs: the receiver holds no more than a record
// for it, stops reading it, and closes it at the idle time-out; the others are served meanwhile.
TEST_F(ReceiverTLSPeersTest, AClientThatNeverReadsIsClosedAndHoldsUpNobody) {
  auto peer = opened();
  const std::string ping = clientFrame(0x9, std::string(125, 'p'));
  std::string pings;
  for (int i = 0; i < 128; ++i) pings += ping;
  // About 16 MB of pings, sent without blocking: the socket buffers fill up long before.
  for (int i = 0; i < 1000; ++i) {
    SSL_write(peer->ssl(), pings.data(), static_cast<int>(pings.size()));
  }
  std::thread flooding([&] { peer->flush(); });
  auto other = opened();
  other->write(clientFrame(0x1, reportOf("i-other")));
  EXPECT_TRUE(reported("i-other"));
  EXPECT_TRUE(eventually([&] { return receiver_->metrics().connectionsOpen() == 1; }, 20s));
  peer->shutdownSocket();
  flooding.join();
}

// Real clients over the receiver's TLS: curl for /healthz and the page, openssl s_client and
// Python's ssl for the WebSocket path (the agent itself is in receiver_server_test.cpp).
TEST_F(ReceiverTLSPeersTest, RealClientsAreServed) {
  const std::string port = std::to_string(receiver_->port());
  const std::string url = "https://localhost:" + port;
  const std::string resolve = "localhost:" + port + ":127.0.0.1";
  EXPECT_EQ(testing::runToEnd({"/usr/bin/curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}",
                               "--cacert", tls_.caFile, "--resolve", resolve, url + "/healthz"}),
            "200");
  EXPECT_EQ(
      testing::runToEnd({"/usr/bin/curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}",
                         "--tlsv1.3", "--cacert", tls_.caFile, "--resolve", resolve, url + "/"}),
      "200");

  // s_client sends what it reads from a pipe the test writes: the frame once the 101 is in.
  const std::string pipe = directory_.path() + "/s_client-input";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  testing::ChildProcess sClient(
      {"/bin/sh", "-c",
       "exec /usr/bin/openssl s_client -quiet -tls1_3 -connect 127.0.0.1:" + port +
           " -servername localhost -verify_return_error -CAfile " + tls_.caFile + " < " + pipe});
  const int input = ::open(pipe.c_str(), O_WRONLY);
  ASSERT_GE(input, 0);
  ASSERT_EQ(::write(input, kOpening.data(), kOpening.size()),
            static_cast<ssize_t>(kOpening.size()));
  EXPECT_TRUE(sClient.waitForOutput("HTTP/1.1 101", 10s)) << sClient.errors();
  const std::string frame = clientFrame(0x1, reportOf("i-s-client"));
  ASSERT_EQ(::write(input, frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
  EXPECT_TRUE(reported("i-s-client"));
  ::close(input);

  const std::string python = R"(
import socket, ssl, sys
port, ca, frame = int(sys.argv[1]), sys.argv[2], bytes.fromhex(sys.argv[3])
tls = ssl.create_default_context(cafile=ca)
with socket.create_connection(("127.0.0.1", port), timeout=10) as raw:
    with tls.wrap_socket(raw, server_hostname="localhost") as conn:
        conn.sendall(sys.argv[4].encode())
        head = b""
        while b"\r\n\r\n" not in head:
            head += conn.recv(1)
        conn.sendall(frame)
        conn.sendall(bytes([0x88, 0x82, 0, 0, 0, 0, 0x03, 0xe8]))
        closing = conn.recv(16)
        print(head.split(b"\r\n")[0].decode(), closing[:2].hex())
        conn.unwrap()
)";
  std::string hex;
  for (const char byte : clientFrame(0x1, reportOf("i-python"))) {
    static constexpr char kDigits[] = "0123456789abcdef";
    hex += kDigits[static_cast<unsigned char>(byte) >> 4];
    hex += kDigits[static_cast<unsigned char>(byte) & 0xf];
  }
  // The receiver answers the close (1000) with its own and close_notify with close_notify.
  EXPECT_EQ(testing::runToEnd({"/usr/bin/python3", "-c", python, port, tls_.caFile, hex, kOpening}),
            "HTTP/1.1 101 Switching Protocols 8802\n");
  EXPECT_TRUE(reported("i-python"));
}

}  // namespace
}  // namespace nimbrel::receiver
