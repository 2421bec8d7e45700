#include "platform/http_client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <new>
#include <optional>

#include "platform/curl_global.h"
#include "platform/curl_proxy.h"
#include "platform/gzip_decoder.h"
#include "platform/http_head_reader.h"
#include "platform/log_text.h"
#include "platform/text.h"
#include "platform/url.h"

namespace nimbrel {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kMaxRedirects = 10;
constexpr std::string_view kUserAgent = "Nimbrel/" NIMBREL_VERSION;

bool isValidHeaderName(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return isTokenCharacter(static_cast<unsigned char>(c));
  });
}

// Control characters other than tab (DEL included) would let a value end the header line early
// and inject a header or a request of its own: such a value is refused, never sent.
bool isValidHeaderValue(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return (b < 0x20 && b != '\t') || b == 0x7F;
  });
}

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

std::optional<std::string> urlPart(CURLU* url, CURLUPart part, unsigned int flags = 0) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, flags) != CURLUE_OK || text == nullptr) return std::nullopt;
  std::string result(text);
  curl_free(text);
  return result;
}

// The parts of a request URL that decide its proxy. They are read with libcurl's own URL parser,
// as is every Location resolved below, so that the proxy is chosen for exactly the host that
// libcurl then connects to.
struct Destination {
  bool secure = false;
  std::string host;  // without brackets
  std::string port;
};

Result<Destination> destinationOf(const std::string& url) {
  UrlHandle handle(curl_url());
  if (!handle) return Error{"out of memory"};
  if (const CURLUcode code = curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0);
      code != CURLUE_OK) {
    return Error{fmt::format("invalid URL: {}", curl_url_strerror(code))};
  }
  const auto scheme = urlPart(handle.get(), CURLUPART_SCHEME);
  const auto host = urlPart(handle.get(), CURLUPART_HOST);
  const auto port = urlPart(handle.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || !port) return Error{"invalid URL: missing scheme, host or port"};
  if (*scheme != "http" && *scheme != "https") {
    return Error{fmt::format("unsupported protocol scheme \"{}\"", *scheme)};
  }
  std::string bareHost = *host;
  if (bareHost.size() >= 2 && bareHost.front() == '[' && bareHost.back() == ']') {
    bareHost = bareHost.substr(1, bareHost.size() - 2);
  }
  return Destination{*scheme == "https", bareHost, *port};
}

// Whether two URLs name the same origin: scheme, host (without regard to case) and port. The
// caller's headers (a metadata token) go only to the first request's origin.
bool sameOrigin(const std::string& first, const std::string& other) {
  const auto a = destinationOf(first);
  const auto b = destinationOf(other);
  return a.ok() && b.ok() && a.value().secure == b.value().secure &&
         equalsIgnoringCase(a.value().host, b.value().host) && a.value().port == b.value().port;
}

// A Location value taken relative to the URL that answered with it.
Result<std::string> resolveLocation(const std::string& base, const std::string& location) {
  UrlHandle handle(curl_url());
  if (!handle) return Error{"out of memory"};
  CURLUcode code = curl_url_set(handle.get(), CURLUPART_URL, base.c_str(), 0);
  if (code == CURLUE_OK) code = curl_url_set(handle.get(), CURLUPART_URL, location.c_str(), 0);
  if (code != CURLUE_OK) {
    return Error{fmt::format("failed to parse Location header {}: {}",
                             quote(maskURLPassword(location)), curl_url_strerror(code))};
  }
  // The fragment belongs to the client, never to a request.
  curl_url_set(handle.get(), CURLUPART_FRAGMENT, nullptr, 0);
  auto resolved = urlPart(handle.get(), CURLUPART_URL);
  if (!resolved) {
    return Error{
        fmt::format("failed to parse Location header {}", quote(maskURLPassword(location)))};
  }
  return *resolved;
}

std::string tooLargeText() {
  return fmt::format("response body larger than {} bytes", kMaxResponseBody);
}

// What one exchange on the wire gave; filled by libcurl's callbacks, which never throw: a
// callback that cannot go on leaves its reason in `failure` and ends the transfer.
struct Exchange {
  BodyHandling bodyHandling = BodyHandling::kRead;
  // The first answer is the proxy's to CONNECT (https through an http proxy); ours comes after.
  bool awaitingTunnel = false;
  int status = 0;
  std::string location;
  std::string contentEncoding;
  bool declaredEmpty = false;  // "Content-Length: 0" without a transfer coding
  bool transferCoded = false;
  std::string body;
  std::optional<GzipDecoder> gzip;
  bool headersComplete = false;
  bool stoppedAfterHeaders = false;
  std::string failure;

  bool onHeader(std::string_view line);
  bool onBody(std::string_view data);
};

bool Exchange::onHeader(std::string_view line) {
  const bool blank = line == "\r\n" || line == "\n";
  if (awaitingTunnel) {
    if (line.starts_with("HTTP/")) {
      status = statusLineCode(line);
      const Status tunnel = checkConnectAnswer(line);
      if (!tunnel.ok()) {
        failure = "proxy connect: " + tunnel.error().message;
        return false;
      }
    } else if (blank && status == 200) {
      awaitingTunnel = false;  // the tunnel is open; the server's answer follows
      status = 0;
    }
    return true;
  }
  if (line.starts_with("HTTP/")) {
    // A new response (after an interim 1xx one): start afresh. A status line without exactly
    // three digits leaves the status 0, which fails the request as malformed.
    status = statusLineCode(line);
    location.clear();
    contentEncoding.clear();
    declaredEmpty = false;
    transferCoded = false;
    return true;
  }
  if (startsWithIgnoringCase(line, "location:")) {
    location = std::string(trimASCIISpace(line.substr(9)));
    return true;
  }
  if (startsWithIgnoringCase(line, "content-encoding:")) {
    // Repeated fields make one list, as if written on one line.
    if (!contentEncoding.empty()) contentEncoding += ", ";
    contentEncoding += lowerASCII(trimASCIISpace(line.substr(17)));
    return true;
  }
  if (startsWithIgnoringCase(line, "content-length:")) {
    declaredEmpty = trimASCIISpace(line.substr(15)) == "0";
    return true;
  }
  if (startsWithIgnoringCase(line, "transfer-encoding:")) {
    transferCoded = true;
    return true;
  }
  if (!blank || status < 200) return true;

  headersComplete = true;
  // Only a 200 is read. Any other answer is decided by its status (and a redirect by its
  // Location) at once, however slowly its body comes; the transfer ends here, which costs the
  // connection unless the answer said it has no body.
  const bool noBody = status == 204 || status == 304 || (declaredEmpty && !transferCoded);
  if (bodyHandling == BodyHandling::kSkip || (status != 200 && !noBody)) {
    stoppedAfterHeaders = true;
    return false;
  }
  // gzip is the one coding we ask for and the one we decode; any other body comes as it came.
  if (status == 200 && (contentEncoding == "gzip" || contentEncoding == "x-gzip")) gzip.emplace();
  return true;
}

bool Exchange::onBody(std::string_view data) {
  if (status != 200) return true;  // a body we do not read, declared empty
  if (gzip) {
    switch (gzip->feed(data, body, kMaxResponseBody)) {
      case GzipDecoder::Outcome::kOk:
        return true;
      case GzipDecoder::Outcome::kTooLarge:
        failure = tooLargeText();
        return false;
      case GzipDecoder::Outcome::kInvalid:
        failure = "invalid gzip body: " + gzip->message();
        return false;
    }
  }
  if (data.size() > kMaxResponseBody - body.size()) {
    failure = tooLargeText();
    return false;
  }
  body.append(data);
  return true;
}

// The callbacks turn every exception into the end of the transfer: none may cross libcurl.
template <typename Handler>
size_t guarded(Exchange& exchange, std::size_t length, Handler handler) noexcept {
  try {
    return handler() ? length : 0;
  } catch (const std::bad_alloc&) {
    exchange.failure = "out of memory while reading the response";
  } catch (...) {
    exchange.failure = "failure while reading the response";
  }
  return 0;
}

size_t onHeaderLine(char* data, size_t size, size_t count, void* userdata) noexcept {
  auto& exchange = *static_cast<Exchange*>(userdata);
  const std::size_t length = size * count;
  return guarded(exchange, length, [&] { return exchange.onHeader({data, length}); });
}

size_t onBodyData(char* data, size_t size, size_t count, void* userdata) noexcept {
  auto& exchange = *static_cast<Exchange*>(userdata);
  const std::size_t length = size * count;
  return guarded(exchange, length, [&] { return exchange.onBody({data, length}); });
}

size_t onUploadRead(char*, size_t, size_t, void*) noexcept {
  return 0;
}

struct EasyDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

// A handle for one request, connected to the client's shared connections. Every request gets a
// handle of its own: Debian 12's libcurl (7.88) keeps a pointer to the last header of a handle's
// previous answer and, when the next answer starts its header block with a folded line, appends
// to that freed header; a service could crash the agent with it.
EasyHandle newTransfer(CURLSH* share) {
  EasyHandle handle(curl_easy_init());
  CURL* curl = handle.get();
  if (curl == nullptr) return handle;
  curl_easy_setopt(curl, CURLOPT_SHARE, share);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Redirects are followed here, not by libcurl, so that each hop gets its own proxy decision.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  // "Accept-Encoding: gzip" is one of our own header lines and we decode gzip ourselves, under
  // the body limit: libcurl would decode every coding it knows, asked for or not, without limit.
  curl_easy_setopt(curl, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, std::string(kUserAgent).c_str());
  // Our headers (metadata tokens) go to the server only, never into a proxy's CONNECT request.
  curl_easy_setopt(curl, CURLOPT_HEADEROPT, static_cast<long>(CURLHEADER_SEPARATE));
  curl_easy_setopt(curl, CURLOPT_HTTPPROXYTUNNEL, 0L);
  // The answer to a CONNECT comes to our header callback, which lets only a 200 through.
  curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 0L);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeaderLine);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBodyData);
  curl_easy_setopt(curl, CURLOPT_READFUNCTION, onUploadRead);
  return handle;
}

}  // namespace

std::string canonicalHeaderName(std::string_view name) {
  if (!isValidHeaderName(name)) return std::string(name);
  std::string canonical(name);
  bool upper = true;
  for (char& c : canonical) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return canonical;
}

struct HttpClient::Hop {
  int status = 0;
  std::string location;
  std::string body;
};

Result<std::optional<ProxyURL>> httpProxyFor(const std::string& url,
                                             const Environment& environment) {
  const Result<Destination> destination = destinationOf(url);
  if (!destination.ok()) return destination.error();
  const Destination& to = destination.value();
  return selectProxy(to.secure, to.host, to.port, environment);
}

HttpClient::HttpClient(std::chrono::milliseconds timeout, Environment environment,
                       HttpObserver observer)
    : share_(nullptr),
      timeout_(timeout),
      environment_(std::move(environment)),
      observer_(std::move(observer)) {
  initializeCurlOnce();
  CURLSH* share = curl_share_init();
  share_ = share;
  if (share == nullptr) return;
  // Connections outlive the handle of one request: the next request to the same service reuses
  // them.
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
}

HttpClient::~HttpClient() {
  if (share_ != nullptr) curl_share_cleanup(static_cast<CURLSH*>(share_));
}

Result<HttpResponse> HttpClient::get(const std::string& url, const std::vector<HttpHeader>& headers,
                                     BodyHandling body) {
  return send(Method::kGet, url, headers, body);
}

Result<HttpResponse> HttpClient::put(const std::string& url, const std::vector<HttpHeader>& headers,
                                     BodyHandling body) {
  return send(Method::kPut, url, headers, body);
}

Result<HttpResponse> HttpClient::send(Method method, const std::string& url,
                                      const std::vector<HttpHeader>& headers, BodyHandling body) {
  if (!observer_) return sendFollowingRedirects(method, url, headers, body);
  const Clock::time_point start = Clock::now();
  lastTimedOut_ = false;
  Result<HttpResponse> response = sendFollowingRedirects(method, url, headers, body);
  HttpExchangeRecord record{method == Method::kPut ? "PUT" : "GET", url, 0, "", false, {}};
  if (response.ok()) {
    record.status = response.value().status;
  } else {
    record.error = response.error().message;
    record.timedOut = lastTimedOut_;
  }
  record.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  observer_(record);
  return response;
}

Result<HttpResponse> HttpClient::sendFollowingRedirects(Method method, const std::string& url,
                                                        const std::vector<HttpHeader>& headers,
                                                        BodyHandling body) {
  // Errors name the method the way a user reads it: Get "http://...": reason. A redirect may
  // have led to a URL with a password, and libcurl's words may hold a peer's: both are made fit
  // for the log.
  const std::string operation = method == Method::kPut ? "Put" : "Get";
  const auto fail = [&](const std::string& at, const std::string& reason) {
    return Error{
        fmt::format("{} {}: {}", operation, quote(maskURLPassword(at)), escapeForLog(reason))};
  };

  // The header block is checked whole before anything is sent.
  std::vector<std::string> headerLines;
  for (const HttpHeader& header : headers) {
    const std::string name = canonicalHeaderName(header.name);
    if (!isValidHeaderName(name)) {
      return fail(url, fmt::format("http: invalid header field name \"{}\"", name));
    }
    if (!isValidHeaderValue(header.value)) {
      return fail(url, fmt::format("http: invalid header field value for \"{}\"", name));
    }
    const std::string_view value = trimBlanks(header.value);
    // "Name;" is libcurl's way to send a header with an empty value ("Name:" would remove it).
    headerLines.push_back(value.empty() ? name + ";" : name + ": " + std::string(value));
  }
  if (share_ == nullptr) return fail(url, "out of memory");

  const Clock::time_point deadline = Clock::now() + timeout_;
  Method current = method;
  std::string currentURL = url;
  const std::vector<std::string> noHeaderLines;
  for (int redirects = 0;; ++redirects) {
    // A redirect to another origin leaves the caller's headers behind, as an HTTP client drops
    // credentials: the metadata token is for the metadata service alone.
    const bool firstOrigin = redirects == 0 || sameOrigin(url, currentURL);
    auto hop =
        sendOnce(current, currentURL, firstOrigin ? headerLines : noHeaderLines, body, deadline);
    if (!hop.ok()) return fail(currentURL, hop.error().message);
    if (!isRedirect(hop.value().status) || hop.value().location.empty()) {
      return HttpResponse{hop.value().status, std::move(hop.value().body)};
    }
    auto next = resolveLocation(currentURL, hop.value().location);
    if (!next.ok()) return fail(currentURL, next.error().message);
    if (redirects == kMaxRedirects) {
      return fail(next.value(), fmt::format("stopped after {} redirects", kMaxRedirects));
    }
    // 301, 302 and 303 turn any method but GET into a GET; 307 and 308 keep it.
    const int status = hop.value().status;
    if (status == 301 || status == 302 || status == 303) current = Method::kGet;
    currentURL = std::move(next.value());
  }
}

Result<HttpClient::Hop> HttpClient::sendOnce(Method method, const std::string& url,
                                             const std::vector<std::string>& headerLines,
                                             BodyHandling body, Clock::time_point deadline) {
  const auto remaining =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (remaining <= 0) {
    lastTimedOut_ = true;
    return Error{"time-out exceeded while following redirects"};
  }

  const Result<Destination> destination = destinationOf(url);
  if (!destination.ok()) return destination.error();
  const Destination& to = destination.value();
  const Result<std::optional<ProxyURL>> proxy =
      selectProxy(to.secure, to.host, to.port, environment_);
  if (!proxy.ok()) return proxy.error();
  // libcurl adds "Accept: */*", for an upload "Expect" and towards a proxy "Proxy-Connection"
  // unless told to leave them out. Accept-Encoding goes where libcurl would put its own, before
  // the caller's headers.
  curl_slist* list = curl_slist_append(nullptr, "Accept:");
  HeaderList headers(list);
  for (const char* line : {"Expect:", "Proxy-Connection:", "Accept-Encoding: gzip"}) {
    if (list != nullptr) list = curl_slist_append(list, line);
  }
  for (const std::string& line : headerLines) {
    if (list != nullptr) list = curl_slist_append(list, line.c_str());
  }
  if (list == nullptr) return Error{"out of memory"};

  Exchange exchange;
  exchange.bodyHandling = body;
  exchange.awaitingTunnel =
      proxy.value().has_value() && proxy.value()->scheme == "http" && to.secure;
  char errorText[CURL_ERROR_SIZE] = {};
  // Made last, so that it goes first: nothing it points to ends before it.
  const EasyHandle handle = newTransfer(static_cast<CURLSH*>(share_));
  CURL* curl = handle.get();
  if (curl == nullptr) return Error{"out of memory"};
  const Status refused = applyProxy(curl, proxy.value());
  if (!refused.ok()) return refused.error();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &exchange);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &exchange);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(1, remaining)));
  if (method == Method::kPut) {
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(0));
  } else {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  }

  const CURLcode code = curl_easy_perform(curl);

  if (!exchange.failure.empty()) return Error{exchange.failure};
  if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && exchange.stoppedAfterHeaders)) {
    std::string reason = errorText[0] != '\0' ? errorText : curl_easy_strerror(code);
    // libcurl 7.88 refuses a header block that starts with a folded line as "a bad argument".
    if (code == CURLE_BAD_FUNCTION_ARGUMENT) reason = "malformed HTTP header";
    const bool proxyUnreachable =
        code == CURLE_COULDNT_CONNECT || code == CURLE_COULDNT_RESOLVE_PROXY || code == CURLE_PROXY;
    if (proxy.value().has_value() && proxyUnreachable) {
      // Every connection goes to the proxy: say so, or the user looks for a fault at the service.
      reason = "proxy connect: " + reason;
    }
    if (code == CURLE_OPERATION_TIMEDOUT) {
      lastTimedOut_ = true;
      reason += exchange.headersComplete ? " (time-out exceeded while reading the body)"
                                         : " (time-out exceeded while awaiting headers)";
    }
    return Error{reason};
  }
  // libcurl takes a head whose status line it cannot read as the start of a body.
  if (exchange.status < 100) return Error{"malformed HTTP status line"};
  if (exchange.gzip && !exchange.gzip->complete()) return Error{"invalid gzip body: cut short"};
  return Hop{exchange.status, std::move(exchange.location), std::move(exchange.body)};
}

}  // namespace nimbrel
