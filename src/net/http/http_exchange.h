#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "net/http/gzip_decoder.h"

namespace nimbrel {

// The largest body a request hands back, counted after decoding. A metadata value or document is
// a few hundred bytes; 64 KiB is far above any, and keeps an answer that unpacks or streams
// without end from growing the agent's memory: past it the request fails.
inline constexpr std::size_t kMaxResponseBody = 64 * 1024;

// Whether the caller reads the body. Only the body of a 200 is ever read: any other answer is
// returned as soon as its header block is complete, whatever its body does (the connection is
// then closed unless the answer declared no body). A caller that only tests the status (kSkip)
// gets even a 200 that way.
enum class BodyHandling { kRead, kSkip };

// What one answer settled: its status, its Location (for a redirect) and the body of a 200.
struct HttpAnswer {
  int status = 0;
  std::string location;
  std::string body;
};

// What one request's answer is, worked out from the bytes a transport hands over: the header
// lines one at a time (each with its line ending, the blank line that ends a block included),
// then the body's data with any chunked framing already taken off. It does no input or output of
// its own, so a test or a fuzzer feeds it directly.
//
// Interim (1xx) answers are skipped; through an http proxy the answer to CONNECT comes first and
// only a 200 opens the tunnel. Only the body of a 200 is kept: any other answer, or any answer
// under kSkip, is decided when its header block is complete, and the feeding call returns false
// to end the transfer there (stoppedAfterHead() then tells it from a failure). A gzip body is
// decoded; a transfer coding other than chunked fails (its bytes would be coded, never a value);
// a body over kMaxResponseBody after decoding fails.
class HttpExchange {
 public:
  HttpExchange(BodyHandling body, bool throughTunnel);

  // Each returns false when the transfer must end here: after a failure (failure() says which) or
  // when the answer was decided by its head (stoppedAfterHead()).
  bool onHeaderLine(std::string_view line);
  bool onBodyData(std::string_view data);

  // Ends the exchange with `error` (the transport's callback could not go on).
  void fail(Error error) { failure_ = std::move(error); }

  const std::optional<Error>& failure() const { return failure_; }
  bool stoppedAfterHead() const { return stoppedAfterHead_; }
  bool headComplete() const { return headComplete_; }

  // The answer once the transport has ended the transfer without an error of its own: a failure
  // recorded on the way, a head without a readable status line or a gzip body cut short fail.
  Result<HttpAnswer> finish() &&;

 private:
  void startAnswer(int status);

  BodyHandling bodyHandling_;
  bool awaitingTunnel_;  // the first answer is the proxy's to CONNECT; ours comes after
  int status_ = 0;
  std::string location_;
  std::string contentEncoding_;
  std::string transferCoding_;  // every Transfer-Encoding field as one lower-case list
  bool declaredEmpty_ = false;  // "Content-Length: 0" without a transfer coding
  std::string body_;
  std::optional<GzipDecoder> gzip_;
  bool headComplete_ = false;
  bool stoppedAfterHead_ = false;
  std::optional<Error> failure_;
};

}  // namespace nimbrel
