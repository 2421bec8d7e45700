#include "net/http/http_client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <new>
#include <optional>

#include "base/log_text.h"
#include "base/text.h"
#include "base/url.h"
#include "net/http/curl_error_kind.h"
#include "net/http/curl_global.h"
#include "net/http/curl_handle.h"
#include "net/http/curl_proxy.h"
#include "net/http/http_exchange.h"
#include "net/http/http_head.h"

namespace nimbrel {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kMaxRedirects = 10;
constexpr std::string_view kUserAgent = "Nimbrel/" NIMBREL_VERSION;

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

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
  CurlURLHandle handle(curl_url());
  if (!handle) return Error{"out of memory", ErrorKind::kResources};
  if (const CURLUcode code = curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0);
      code != CURLUE_OK) {
    return Error{fmt::format("invalid URL: {}", curl_url_strerror(code)), ErrorKind::kMalformed};
  }
  const auto scheme = urlPart(handle.get(), CURLUPART_SCHEME);
  const auto host = urlPart(handle.get(), CURLUPART_HOST);
  const auto port = urlPart(handle.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || !port) {
    return Error{"invalid URL: missing scheme, host or port", ErrorKind::kMalformed};
  }
  if (*scheme != "http" && *scheme != "https") {
    return Error{fmt::format("unsupported protocol scheme \"{}\"", *scheme), ErrorKind::kMalformed};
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
  CurlURLHandle handle(curl_url());
  if (!handle) return Error{"out of memory", ErrorKind::kResources};
  CURLUcode code = curl_url_set(handle.get(), CURLUPART_URL, base.c_str(), 0);
  if (code == CURLUE_OK) code = curl_url_set(handle.get(), CURLUPART_URL, location.c_str(), 0);
  if (code != CURLUE_OK) {
    return Error{fmt::format("failed to parse Location header {}: {}",
                             quote(maskURLPassword(location)), curl_url_strerror(code)),
                 ErrorKind::kMalformed};
  }
  // The fragment belongs to the client, never to a request.
  curl_url_set(handle.get(), CURLUPART_FRAGMENT, nullptr, 0);
  auto resolved = urlPart(handle.get(), CURLUPART_URL);
  if (!resolved) {
    return Error{
        fmt::format("failed to parse Location header {}", quote(maskURLPassword(location))),
        ErrorKind::kMalformed};
  }
  return *resolved;
}

// The callbacks turn every exception into the end of the transfer: none may cross libcurl.
template <typename Handler>
size_t guarded(HttpExchange& exchange, std::size_t length, Handler handler) noexcept {
  try {
    return handler() ? length : 0;
  } catch (const std::bad_alloc&) {
    exchange.fail(Error{"out of memory while reading the response", ErrorKind::kResources});
  } catch (...) {
    exchange.fail(Error{"failure while reading the response", ErrorKind::kOther});
  }
  return 0;
}

size_t onHeaderLine(char* data, size_t size, size_t count, void* userdata) noexcept {
  auto& exchange = *static_cast<HttpExchange*>(userdata);
  const std::size_t length = size * count;
  return guarded(exchange, length, [&] { return exchange.onHeaderLine({data, length}); });
}

size_t onBodyData(char* data, size_t size, size_t count, void* userdata) noexcept {
  auto& exchange = *static_cast<HttpExchange*>(userdata);
  const std::size_t length = size * count;
  return guarded(exchange, length, [&] { return exchange.onBodyData({data, length}); });
}

size_t onUploadRead(char*, size_t, size_t, void*) noexcept {
  return 0;
}

// A handle for one request, connected to the client's shared connections. Every request gets a
// handle of its own: Debian 12's libcurl (7.88) keeps a pointer to the last header of a handle's
// previous answer and, when the next answer starts its header block with a folded line, appends
// to that freed header; a service could crash the agent with it.
CurlEasyHandle newTransfer(CURLSH* share) {
  CurlEasyHandle handle(curl_easy_init());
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
  // libcurl resolves names in a thread of its own and by default waits for that thread when the
  // request ends: a resolver that never answers (the proxy named by a host name) would hold every
  // request until the resolver's own time-out, past the request's. With this the thread is left
  // to finish on its own and frees what it holds.
  curl_easy_setopt(curl, CURLOPT_QUICK_EXIT, 1L);
  return handle;
}

// The error of a transfer that libcurl ended, with its kind.
Error transferError(CURLcode code, const char* errorText, bool proxied, bool headComplete) {
  std::string reason = errorText[0] != '\0' ? errorText : curl_easy_strerror(code);
  const ErrorKind kind = errorKindOf(code);
  if (code == CURLE_OPERATION_TIMEDOUT) {
    reason += headComplete ? " (time-out exceeded while reading the body)"
                           : " (time-out exceeded while awaiting headers)";
  } else if (code == CURLE_BAD_FUNCTION_ARGUMENT) {
    // The code's own text, "A libcurl function was given a bad argument", would mislead.
    reason = "malformed HTTP header";
  }
  const bool proxyUnreachable =
      code == CURLE_COULDNT_CONNECT || code == CURLE_COULDNT_RESOLVE_PROXY || code == CURLE_PROXY;
  if (proxied && proxyUnreachable) {
    // Every connection goes to the proxy: say so, or the user looks for a fault at the service.
    reason = "proxy connect: " + reason;
  }
  return Error{std::move(reason), kind};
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
  Result<HttpResponse> response = sendFollowingRedirects(method, url, headers, body);
  HttpExchangeRecord record{method == Method::kPut ? "PUT" : "GET", url, 0, "", false, {}};
  if (response.ok()) {
    record.status = response.value().status;
  } else {
    record.error = response.error().message;
    record.timedOut = response.error().kind == ErrorKind::kTimeout;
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
  const auto fail = [&](const std::string& at, const std::string& reason,
                        ErrorKind kind = ErrorKind::kOther) {
    return Error{
        fmt::format("{} {}: {}", operation, quote(maskURLPassword(at)), escapeForLog(reason)),
        kind};
  };

  // The header block is checked whole before anything is sent.
  std::vector<std::string> headerLines;
  for (const HttpHeader& header : headers) {
    const std::string name = canonicalHeaderName(header.name);
    if (!isValidHeaderName(name)) {
      return fail(url, fmt::format("http: invalid header field name \"{}\"", name),
                  ErrorKind::kMalformed);
    }
    if (!isValidHeaderValue(header.value)) {
      return fail(url, fmt::format("http: invalid header field value for \"{}\"", name),
                  ErrorKind::kMalformed);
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
    if (!hop.ok()) return fail(currentURL, hop.error().message, hop.error().kind);
    if (!isRedirect(hop.value().status) || hop.value().location.empty()) {
      return HttpResponse{hop.value().status, std::move(hop.value().body)};
    }
    auto next = resolveLocation(currentURL, hop.value().location);
    if (!next.ok()) return fail(currentURL, next.error().message, next.error().kind);
    if (redirects == kMaxRedirects) {
      return fail(next.value(), fmt::format("stopped after {} redirects", kMaxRedirects));
    }
    // 301, 302 and 303 turn any method but GET into a GET; 307 and 308 keep it.
    const int status = hop.value().status;
    if (status == 301 || status == 302 || status == 303) current = Method::kGet;
    currentURL = std::move(next.value());
  }
}

Result<HttpAnswer> HttpClient::sendOnce(Method method, const std::string& url,
                                        const std::vector<std::string>& headerLines,
                                        BodyHandling body, Clock::time_point deadline) {
  const auto remaining =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (remaining <= 0) {
    return Error{"time-out exceeded while following redirects", ErrorKind::kTimeout};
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
  CurlHeaderList headers(list);
  for (const char* line : {"Expect:", "Proxy-Connection:", "Accept-Encoding: gzip"}) {
    if (list != nullptr) list = curl_slist_append(list, line);
  }
  for (const std::string& line : headerLines) {
    if (list != nullptr) list = curl_slist_append(list, line.c_str());
  }
  if (list == nullptr) return Error{"out of memory", ErrorKind::kResources};

  HttpExchange exchange(body,
                        proxy.value().has_value() && proxy.value()->scheme == "http" && to.secure);
  char errorText[CURL_ERROR_SIZE] = {};
  // Made last, so that it goes first: nothing it points to ends before it.
  const CurlEasyHandle handle = newTransfer(static_cast<CURLSH*>(share_));
  CURL* curl = handle.get();
  if (curl == nullptr) return Error{"out of memory", ErrorKind::kResources};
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

  if (exchange.failure()) return *exchange.failure();
  if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && exchange.stoppedAfterHead())) {
    return transferError(code, errorText, proxy.value().has_value(), exchange.headComplete());
  }
  return std::move(exchange).finish();
}

}  // namespace nimbrel
