// The report's way to the wire: encoding the record as JSON and writing it as one framed
// WebSocket text message, to a loopback sink that upgrades and then discards what it reads.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

#include "net/websocket/websocket_client.h"
#include "net/websocket/websocket_handshake.h"
#include "report/instance_metadata.h"
#include "support/outside_world.h"

namespace nimbrel {
namespace {

InstanceMetadata typicalRecord() {
  // The values are positional, so their order must follow the fields of `InstanceMetadata`.
  return {"i-0123456789abcdef0",
          "t3.micro",
          "user-42",
          "account-7",
          "203.0.113.5",
          "eu-west-1",
          "2024-05-01T13:45:07+08:00",
          "2024-05-01T13:45:37+08:00"};
}

// Accepts one connection, answers its upgrade and reads everything after it.
class DiscardingWebSocketSink {
 public:
  DiscardingWebSocketSink() {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port is still zero here, so the kernel picks a free one and `getsockname` reads it back.
    // Listening before the thread starts lets a client connect as soon as the constructor returns,
    // even if `accept` has not been reached.
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener_, 1) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("sink: cannot listen");
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~DiscardingWebSocketSink() {
    // Waits until `serve` returns, which after an upgrade means until the client's end closes. The
    // client connection must therefore be closed before the sink is destroyed. The listener is
    // closed last because the thread uses it.
    thread_.join();
    close(listener_);
  }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/ws"; }

 private:
  void serve() {
    const int connection = accept(listener_, nullptr, nullptr);
    std::string head;
    char chunk[65536];
    // The request head may arrive in several pieces, so they are gathered until the blank line
    // that ends it.
    while (head.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = recv(connection, chunk, sizeof chunk, 0);
      if (n <= 0) return;
      head.append(chunk, static_cast<std::size_t>(n));
    }
    const std::string key = parseHTTPHead(head.substr(0, head.find("\r\n\r\n")))
                                .value()
                                .value("Sec-WebSocket-Key")
                                .value_or("");
    // The accept value is derived from the client's own key, as the WebSocket handshake requires;
    // a fixed answer would not match.
    const std::string answer =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: " +
        webSocketAcceptKey(key) + "\r\n\r\n";
    send(connection, answer.data(), answer.size(), MSG_NOSIGNAL);
    // Draining keeps the socket buffers from filling up, which would make the benchmark measure a
    // blocked writer.
    while (recv(connection, chunk, sizeof chunk, 0) > 0) {
    }
    close(connection);
  }

  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// Framing and masking alone, for message sizes around the 4096-byte frame limit.
void BM_FrameTextMessage(benchmark::State& state) {
  const std::string message(static_cast<std::size_t>(state.range(0)), 'r');
  const bool compress = state.range(1) != 0;
  // Created outside the timed loop, so only drawing from it is measured, not setting it up.
  const RandomSource random = cryptographicRandom();
  std::size_t wireBytes = 0;
  for (auto _ : state) {
    Result<std::string> bytes = encodeClientTextMessage(message, compress, random);
    wireBytes = bytes.value().size();
    benchmark::DoNotOptimize(bytes);
  }
  // Throughput counts the message's own bytes, not the framed or compressed ones; `wire_bytes`
  // shows the size of the last encoding.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * message.size()));
  state.counters["wire_bytes"] = static_cast<double>(wireBytes);
}
// Runs all six combinations: the first list is the message size, the second switches compression
// off or on. The message is one repeated letter, so its compressed size says little about real
// reports.
BENCHMARK(BM_FrameTextMessage)->ArgsProduct({{300, 4096, 10000}, {0, 1}});

// One report: JSON encoding plus one framed write over a loopback connection.
void BM_EncodeAndWriteReport(benchmark::State& state) {
  // Declared before the connection, so it is destroyed after it and its thread can see the stream
  // end.
  DiscardingWebSocketSink sink;
  const OutsideWorld world =
      testing::outsideWorldWith([](std::string_view) { return std::string(); });
  auto connection = dialWebSocket(parseURL(sink.url()).value(), WebSocketDialLimits{}, world);
  if (!connection.ok()) {
    state.SkipWithError(connection.error().message.c_str());
    return;
  }
  const InstanceMetadata record = typicalRecord();
  std::size_t jsonBytes = 0;
  for (auto _ : state) {
    const std::string json = encodeReportJSON(record);
    jsonBytes = json.size();
    const Status sent = connection.value()->writeText(json);
    if (!sent.ok()) {
      state.SkipWithError(sent.error().message.c_str());
      // `SkipWithError` does not leave the loop by itself.
      break;
    }
  }
  // Ends the sink's read loop, letting its destructor join the thread.
  connection.value()->close();
  state.counters["json_bytes"] = static_cast<double>(jsonBytes);
}
BENCHMARK(BM_EncodeAndWriteReport);

}  // namespace
}  // namespace nimbrel
