#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/environment.h"
#include "base/result.h"
#include "net/http/http_exchange.h"
#include "net/http/proxy_selection.h"

namespace nimbrel {

// One request header as the caller names it; the name goes out in canonical form
// ("x-aws-ec2-metadata-token" becomes "X-Aws-Ec2-Metadata-Token").
struct HttpHeader {
  std::string name;
  std::string value;
};

// A response that has been handled completely: nothing of it stays open.
struct HttpResponse {
  int status = 0;
  std::string body;  // only ever a 200's body; empty when the body was not asked for
};

// One request as it ended, for a caller that explains what happened (nimbrel-check); the agent
// installs no observer.
struct HttpExchangeRecord {
  std::string method;     // "GET" or "PUT"
  std::string url;        // as asked for, before any redirect
  int status = 0;         // the final answer's status; 0 when none came
  std::string error;      // the request's error text; empty when an answer came
  bool timedOut = false;  // the error is a time-out (ErrorKind::kTimeout)
  std::chrono::milliseconds elapsed{0};
};
using HttpObserver = std::function<void(const HttpExchangeRecord&)>;

// An HTTP/1.1 client whose requests share their connections (a libcurl share; each request has a
// handle of its own). Every request is bounded by one overall time-out covering connection,
// request, redirects and the whole response, decoding included. Requests carry the User-Agent
// "Nimbrel/<version>" and "Accept-Encoding: gzip", and no other header but those given; a gzip
// body is decoded here, any other content coding is handed back as it came, a transfer coding
// other than chunked fails the request, and so does a body larger than kMaxResponseBody (after
// decoding); HttpExchange reads the answer. Redirects are followed up to 10, each hop
// with the proxy chosen anew from the standard proxy variables (loopback is never proxied); the
// caller's headers go only to the first request's origin (scheme, host and port). Through an http
// proxy, https goes through a CONNECT tunnel that only a 200 opens. Errors are texts of the form
// `Get "URL": reason`, with the kind set where the failure is known: kTimeout when the time-out
// ran out (name resolution included), kRefused when the service or the proxy refused the
// connection or the tunnel, kMalformed for an answer or a URL that does not parse or a header
// that may not be sent, kTooLarge for a body over the limit.
class HttpClient {
 public:
  // `observer`, when given, hears of every request as it ends.
  HttpClient(std::chrono::milliseconds timeout, Environment environment,
             HttpObserver observer = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  Result<HttpResponse> get(const std::string& url, const std::vector<HttpHeader>& headers = {},
                           BodyHandling body = BodyHandling::kRead);

  // A PUT without a body: it carries "Content-Length: 0".
  Result<HttpResponse> put(const std::string& url, const std::vector<HttpHeader>& headers = {},
                           BodyHandling body = BodyHandling::kRead);

 private:
  enum class Method { kGet, kPut };

  Result<HttpResponse> send(Method method, const std::string& url,
                            const std::vector<HttpHeader>& headers, BodyHandling body);
  Result<HttpResponse> sendFollowingRedirects(Method method, const std::string& url,
                                              const std::vector<HttpHeader>& headers,
                                              BodyHandling body);
  // `headerLines` as libcurl takes them: "Name: value", or "Name;" for an empty value.
  Result<HttpAnswer> sendOnce(Method method, const std::string& url,
                              const std::vector<std::string>& headerLines, BodyHandling body,
                              std::chrono::steady_clock::time_point deadline);

  void* share_;  // CURLSH*, kept opaque so that users of this header need not see libcurl
  std::chrono::milliseconds timeout_;
  Environment environment_;
  HttpObserver observer_;
};

// The proxy through which HttpClient sends a request to `url` (none for a direct one), chosen as
// each of its requests and redirect hops chooses it.
Result<std::optional<ProxyURL>> httpProxyFor(const std::string& url,
                                             const Environment& environment);

// "X-Aws-Ec2-Metadata-Token" for "x-aws-ec2-metadata-token": the first letter and every letter
// after a hyphen in upper case, the others in lower case. A name with a byte that may not stand in
// a header name is returned unchanged.
std::string canonicalHeaderName(std::string_view name);

}  // namespace nimbrel
