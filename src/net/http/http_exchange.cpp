#include "net/http/http_exchange.h"

#include <fmt/format.h>

#include "base/text.h"
#include "net/http/curl_proxy.h"
#include "net/http/http_head.h"

namespace nimbrel {
namespace {

Error tooLarge() {
  return Error{fmt::format("response body larger than {} bytes", kMaxResponseBody),
               ErrorKind::kTooLarge};
}

// Whether a Transfer-Encoding list names a coding other than chunked, the one a transport takes
// off. Such a body is still coded when it gets here.
bool holdsCodingOtherThanChunked(std::string_view codings) {
  for (const std::string_view item : splitOutsideQuotes(codings, ',')) {
    const std::string_view coding = trimBlanks(item);
    if (!coding.empty() && coding != "chunked") return true;
  }
  return false;
}

}  // namespace

HttpExchange::HttpExchange(BodyHandling body, bool throughTunnel)
    : bodyHandling_(body), awaitingTunnel_(throughTunnel) {}

void HttpExchange::startAnswer(int status) {
  // A new response (after an interim 1xx one): start afresh. A status line without exactly three
  // digits leaves the status 0, which fails the request as malformed.
  status_ = status;
  location_.clear();
  contentEncoding_.clear();
  transferCoding_.clear();
  declaredEmpty_ = false;
}

bool HttpExchange::onHeaderLine(std::string_view line) {
  const bool blank = line == "\r\n" || line == "\n";
  if (awaitingTunnel_) {
    if (line.starts_with("HTTP/")) {
      status_ = statusLineCode(line);
      const Status tunnel = checkConnectAnswer(line);
      if (!tunnel.ok()) {
        failure_ = wrapError("proxy connect", tunnel.error());
        return false;
      }
    } else if (blank && status_ == 200) {
      awaitingTunnel_ = false;  // the tunnel is open; the server's answer follows
      status_ = 0;
    }
    return true;
  }
  if (line.starts_with("HTTP/")) {
    startAnswer(statusLineCode(line));
    return true;
  }
  if (startsWithIgnoringCase(line, "location:")) {
    location_ = std::string(trimASCIISpace(line.substr(9)));
    return true;
  }
  if (startsWithIgnoringCase(line, "content-encoding:")) {
    // Repeated fields make one list, as if written on one line.
    if (!contentEncoding_.empty()) contentEncoding_ += ", ";
    contentEncoding_ += lowerASCII(trimASCIISpace(line.substr(17)));
    return true;
  }
  if (startsWithIgnoringCase(line, "content-length:")) {
    declaredEmpty_ = trimASCIISpace(line.substr(15)) == "0";
    return true;
  }
  if (startsWithIgnoringCase(line, "transfer-encoding:")) {
    if (!transferCoding_.empty()) transferCoding_ += ", ";
    transferCoding_ += lowerASCII(trimASCIISpace(line.substr(18)));
    // A field without a value still says the body is framed some way: never "declared empty".
    if (transferCoding_.empty()) transferCoding_.push_back(',');
    return true;
  }
  if (!blank || status_ < 200) return true;

  headComplete_ = true;
  // Only a 200 is read. Any other answer is decided by its status (and a redirect by its
  // Location) at once, however slowly its body comes; the transfer ends here, which costs the
  // connection unless the answer said it has no body.
  const bool transferCoded = !transferCoding_.empty();
  const bool noBody = status_ == 204 || status_ == 304 || (declaredEmpty_ && !transferCoded);
  if (bodyHandling_ == BodyHandling::kSkip || (status_ != 200 && !noBody)) {
    stoppedAfterHead_ = true;
    return false;
  }
  // Only chunked is taken off below us; the agent asks for no other transfer coding and decodes
  // none, and the coded bytes must never become a value.
  if (status_ == 200 && holdsCodingOtherThanChunked(transferCoding_)) {
    failure_ =
        Error{"unsupported transfer coding " + quote(transferCoding_), ErrorKind::kMalformed};
    return false;
  }
  // gzip is the one content coding we ask for and the one we decode; any other body comes as it
  // came.
  if (status_ == 200 && (contentEncoding_ == "gzip" || contentEncoding_ == "x-gzip")) {
    gzip_.emplace();
  }
  return true;
}

bool HttpExchange::onBodyData(std::string_view data) {
  if (status_ != 200) return true;  // a body we do not read, declared empty
  if (gzip_) {
    switch (gzip_->feed(data, body_, kMaxResponseBody)) {
      case GzipDecoder::Outcome::kOk:
        return true;
      case GzipDecoder::Outcome::kTooLarge:
        failure_ = tooLarge();
        return false;
      case GzipDecoder::Outcome::kInvalid:
        failure_ = Error{"invalid gzip body: " + gzip_->message(), ErrorKind::kMalformed};
        return false;
    }
  }
  if (data.size() > kMaxResponseBody - body_.size()) {
    failure_ = tooLarge();
    return false;
  }
  body_.append(data);
  return true;
}

Result<HttpAnswer> HttpExchange::finish() && {
  if (failure_) return *failure_;
  // libcurl takes a head whose status line it cannot read as the start of a body.
  if (status_ < 100) return Error{"malformed HTTP status line", ErrorKind::kMalformed};
  if (gzip_ && !gzip_->complete()) {
    return Error{"invalid gzip body: cut short", ErrorKind::kMalformed};
  }
  return HttpAnswer{status_, std::move(location_), std::move(body_)};
}

}  // namespace nimbrel
