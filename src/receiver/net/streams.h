#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/tcp_stream.hpp>

namespace nimbrel::receiver {

using PlainStream = boost::beast::tcp_stream;
// A connection's strand: every accepted connection runs on one of its own.
using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;
// What a plain WebSocket session reads and writes, once the HTTP opening is done: the bare socket,
// with its strand as its executor's type, so that no operation pending on an idle connection holds
// a type-erased copy of the strand (each one allocated).
using PlainSocket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, Strand>;

}  // namespace nimbrel::receiver
