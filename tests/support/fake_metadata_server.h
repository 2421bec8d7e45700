#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/environment.h"
#include "metadata/metadata_service.h"
#include "support/loopback_listener.h"
#include "support/test_environment.h"

namespace nimbrel::testing {

using HeaderFields = std::vector<std::pair<std::string, std::string>>;

// One scripted answer: FakeResponse(200, "i-123").gzipped().delayed(5s).
struct FakeResponse {
  FakeResponse(int status = 200, std::string body = "") : status(status), body(std::move(body)) {}

  // The body gzip-coded, with "Content-Encoding: gzip".
  FakeResponse& gzipped() {
    gzip = true;
    return *this;
  }
  // A pause before the status line.
  FakeResponse& delayed(std::chrono::milliseconds pause) {
    delay = pause;
    return *this;
  }
  // A pause between the header block and the body.
  FakeResponse& bodyDelayed(std::chrono::milliseconds pause) {
    bodyDelay = pause;
    return *this;
  }
  FakeResponse& withHeader(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
  }
  // The connection is closed instead of answering.
  FakeResponse& hungUp() {
    hangUp = true;
    return *this;
  }
  // Not answered before the test calls FakeMetadataServer::openGate.
  FakeResponse& heldAtGate() {
    gated = true;
    return *this;
  }
  // A body that never ends: after the header block (chunked, no length), `piece` again and again,
  // one chunk every `interval` (none: as fast as the client takes them), until the client goes.
  FakeResponse& endless(std::string piece,
                        std::chrono::milliseconds interval = std::chrono::milliseconds(0)) {
    endlessPiece = std::move(piece);
    endlessInterval = interval;
    return *this;
  }

  int status;
  std::string body;
  bool gzip = false;
  std::chrono::milliseconds delay{0};
  std::chrono::milliseconds bodyDelay{0};
  HeaderFields headers;
  bool hangUp = false;
  bool gated = false;
  std::string endlessPiece;  // not empty: the body never ends
  std::chrono::milliseconds endlessInterval{0};
};

// One request as the fake received it.
struct RecordedRequest {
  std::string method;
  std::string target;    // as on the request line: "/path" or, through a proxy, "http://host/path"
  std::string path;      // the path of the target, without query
  HeaderFields headers;  // in the order received, names as sent
  std::string body;
  std::string head;  // the raw request line and header block, up to and including the blank line

  // The value of the first field named `name` (compared without regard to case), "" when absent.
  std::string header(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
  std::string line() const { return method + " " + path; }  // "GET /v1/instance"
};

// A metadata service on 127.0.0.1 at a random port, in the test's own process. Each path answers
// with its script (one answer per request in turn, the last one repeating), an unscripted path
// with 404. It also serves as a plain HTTP forward proxy: an absolute-form request line
// ("GET http://<metadata address>/latest/meta-data/ HTTP/1.1") is routed by its path, so a process
// whose proxy variable names this server reaches it for any metadata address. Connections are
// kept alive; every request is recorded.
class FakeMetadataServer {
 public:
  FakeMetadataServer();
  ~FakeMetadataServer();
  FakeMetadataServer(const FakeMetadataServer&) = delete;
  FakeMetadataServer& operator=(const FakeMetadataServer&) = delete;

  int port() const { return listener_.port(); }
  std::string baseAddress() const;  // "127.0.0.1:PORT"
  std::string proxyURL() const;     // "http://127.0.0.1:PORT"

  // Where the metadata clients reach this fake: its base address and the given time-outs (with an
  // environment without proxy variables).
  MetadataEndpoint endpoint(std::chrono::milliseconds clientTimeout = std::chrono::seconds(5),
                            std::chrono::milliseconds probeTimeout = std::chrono::seconds(2)) const;

  void script(const std::string& path, std::vector<FakeResponse> answers);
  void script(const std::string& path, FakeResponse answer) {
    script(path, std::vector{std::move(answer)});
  }

  std::vector<RecordedRequest> requests() const;
  std::vector<std::string> requestLines() const;  // "METHOD /path" of each request, in order
  int connectionsAccepted() const;

  // Lets the answers held at the gate go out, and every later one at once.
  void openGate();

  // Waits until at least `count` requests have arrived; false on time-out.
  bool waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const;

 private:
  void acceptLoop();
  void serve(int fd);
  bool answer(int fd, const RecordedRequest& request);
  FakeResponse nextAnswer(const std::string& path);
  bool pause(std::chrono::milliseconds delay);
  bool waitForGate();

  LoopbackListener listener_;
  int wakeFd_[2] = {-1, -1};
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool stopping_ = false;
  bool gateOpen_ = false;
  std::map<std::string, std::vector<FakeResponse>> scripts_;
  std::map<std::string, std::size_t> served_;
  std::vector<RecordedRequest> requests_;
  std::set<int> openFds_;
  int connections_ = 0;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

// Asks `service` for all four values in the order a report does (ID, type, region, address), even
// past a failure, each given as its value or as "error: " + the message.
std::vector<std::string> askInReportOrder(MetadataService& service);

// Each request as "METHOD /path" followed by " Name=value" for every header field named in
// `shown` that the request carries (so a table can state which token went with which request).
std::vector<std::string> describeRequests(const std::vector<RecordedRequest>& requests,
                                          const std::vector<std::string>& shown);

// `text` with every "{base}" replaced by `base`.
std::string withBase(std::string text, const std::string& base);

// The gzip coding of `data`.
std::string gzipCompress(std::string_view data);

// The gzip coding of `size` zero bytes, deflated in pieces so that a bomb costs no memory to build.
std::string gzipOfZeros(std::size_t size);

// A zstd frame of `blocks` run-length blocks of 128 KiB zeros each: 4 bytes a block, which a zstd
// decoder turns into 128 KiB.
std::string zstdOfZeros(std::size_t blocks);

}  // namespace nimbrel::testing
