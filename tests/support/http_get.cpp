/*
 * Makes one blocking GET with Boost.Beast; an exception on the way, such as a refused connection,
 * becomes status -1 with an empty body.
 */
#include "support/http_get.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace nimbrel::testing {

std::pair<int, std::string> httpGet(int port, const std::string& target,
                                    std::chrono::seconds timeout) {
  namespace asio = boost::asio;
  namespace beast = boost::beast;
  try {
    asio::io_context io;
    beast::tcp_stream stream(io);
    stream.expires_after(timeout);
    stream.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"),
                                           static_cast<unsigned short>(port)));
    beast::http::request<beast::http::empty_body> request(beast::http::verb::get, target, 11);
    request.set(beast::http::field::host, "127.0.0.1");
    beast::http::write(stream, request);
    beast::flat_buffer buffer;
    beast::http::response_parser<beast::http::string_body> response;
    // Replaces the parser's smaller default limit with 64 MiB; a longer body makes read throw and
    // so ends as -1.
    response.body_limit(64 * 1024 * 1024);
    beast::http::read(stream, buffer, response);
    // Error statuses count as answers: a 404 returns 404 and its body.
    return {response.get().result_int(), response.get().body()};
  } catch (const std::exception&) {
    return {-1, ""};
  }
}

}  // namespace nimbrel::testing
