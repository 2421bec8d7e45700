/*
 * Performs one HTTP GET over plain TCP or TLS and turns what happened into a Status. The work is a
 * chain of asynchronous steps on a local io_context: resolve, connect, handshake for https, write,
 * read. Every step reports its error to one callback, which rewrites a shared outcome string; an
 * empty string means success. The context runs on the calling thread, so the caller blocks for the
 * duration.
 */
#include "receiver/health_check.h"

#include <openssl/ssl.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <functional>
#include <string>

#include "base/url.h"

namespace nimbrel::receiver {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Done = std::function<void(beast::error_code)>;

// Beast needs these objects to stay in place until the write and the read complete, so they live
// in the caller's frame and not in a handler.
struct Exchange {
  http::request<http::empty_body> request;
  beast::flat_buffer buffer;
  http::response<http::string_body> response;
};

// Starts the read only from the write's completion, so `done` runs once: with the first error, or
// after the whole response is parsed. The stream and the exchange are captured by reference and
// must outlive both operations; `done` is copied into the handlers.
template <typename Stream>
void requestAndRead(Stream& stream, Exchange& exchange, const Done& done) {
  http::async_write(
      stream, exchange.request, [&stream, &exchange, done](beast::error_code failed, std::size_t) {
        if (failed) return done(failed);
        http::async_read(stream, exchange.buffer, exchange.response,
                         [done](beast::error_code failed, std::size_t) { done(failed); });
      });
}

// The URL is shown with any password masked: the line ends up in a container's log.
Error failure(std::string_view url, const std::string& why, ErrorKind kind) {
  return Error{"health check of " + maskURLPassword(url) + ": " + why, kind};
}

}  // namespace

Status checkHealth(std::string_view text, std::chrono::milliseconds timeout) {
  const Result<URL> parsed = parseURL(text);
  if (!parsed.ok()) return failure(text, parsed.error().message, ErrorKind::kMalformed);
  const URL& url = parsed.value();
  const bool secure = url.scheme == "https";
  if ((!secure && url.scheme != "http") || url.hostname().empty()) {
    return failure(text, "not an http:// or https:// URL with a host", ErrorKind::kMalformed);
  }
  // Without a port in the URL, https connects to 443 and http to 80.
  const std::string port = url.port().empty() ? (secure ? "443" : "80") : url.port();

  asio::io_context io;
  tcp::resolver resolver(io);
  asio::ssl::context tls(asio::ssl::context::tls_client);
  tls.set_verify_mode(asio::ssl::verify_none);
  beast::ssl_stream<beast::tcp_stream> secureStream(io, tls);
  beast::tcp_stream plainStream(io);
  // Lets both schemes share the connect step; only the handshake and the message exchange need the
  // full stream type.
  beast::tcp_stream& tcpStream = secure ? beast::get_lowest_layer(secureStream) : plainStream;
  Exchange exchange;
  exchange.request = {http::verb::get, url.requestURI(), 11};
  exchange.request.set(http::field::host, url.host);
  exchange.request.set(http::field::connection, "close");

  // The result that stands unless a handler replaces it: when run_for gives up with a step still
  // pending, `finished` has not run.
  std::string outcome = "no answer within " + std::to_string(timeout.count()) + " ms";
  ErrorKind kind = ErrorKind::kTimeout;
  const Done finished = [&](beast::error_code failed) {
    if (failed) {
      outcome = failed.message();
      kind = failed == asio::error::connection_refused ? ErrorKind::kRefused : ErrorKind::kOther;
    } else if (exchange.response.result() != http::status::ok) {
      // Any status but 200 ends here, 204 included; a redirect is not followed.
      outcome = "answered " + std::to_string(exchange.response.result_int());
      kind = ErrorKind::kOther;
    } else {
      outcome.clear();
    }
  };
  resolver.async_resolve(
      url.hostname(), port,
      [&](beast::error_code failed, const tcp::resolver::results_type& found) {
        if (failed) return finished(failed);
        tcpStream.expires_after(timeout);
        tcpStream.async_connect(found, [&](beast::error_code failed, const tcp::endpoint&) {
          if (failed) return finished(failed);
          if (!secure) return requestAndRead(plainStream, exchange, finished);
          // Names the host in the handshake (SNI), so that a server with several certificates can
          // choose one; it has to be set before the handshake starts.
          SSL_set_tlsext_host_name(secureStream.native_handle(), url.hostname().c_str());
          secureStream.async_handshake(asio::ssl::stream_base::client,
                                       [&](beast::error_code failed) {
                                         if (failed) return finished(failed);
                                         requestAndRead(secureStream, exchange, finished);
                                       });
        });
      });
  // Returns when no work is left or when the timeout has passed, so the one limit covers
  // everything from name lookup to the last byte read.
  io.run_for(timeout);
  if (outcome.empty()) return {};
  return failure(text, outcome, kind);
}

}  // namespace nimbrel::receiver
