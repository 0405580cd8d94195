// A connected pair of TCP sockets on 127.0.0.1 for the targets that feed a real connection.
#pragma once

#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "tests/fuzz/fuzz_support.hpp"

namespace respondo::fuzz {

// The listener lives for the whole process; each input gets a run loop of its own, so that a
// connection that never ends can be dropped with it.
inline boost::asio::ip::tcp::acceptor& loopback_listener() {
  static auto* io = new boost::asio::io_context;
  static auto* acceptor = new boost::asio::ip::tcp::acceptor(
      *io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  return *acceptor;
}

// Connects `client` and accepts its connection into `server`.
inline void connect_loopback(boost::asio::ip::tcp::socket& client,
                             boost::asio::ip::tcp::socket& server) {
  namespace asio = boost::asio;
  auto& listener = loopback_listener();
  // libFuzzer's timers interrupt blocking calls now and then.
  boost::system::error_code ec;
  do {
    client.close(ec);
    client.connect(listener.local_endpoint(), ec);
  } while (ec == asio::error::interrupted);
  if (ec) fail("cannot connect to the loopback listener", ec.message());
  // A connect interrupted by a signal goes on in the kernel, so the backlog may hold an earlier
  // attempt whose client is gone: accept until the connection is this client's.
  const auto client_end = client.local_endpoint(ec);
  for (;;) {
    listener.accept(server, ec);
    if (ec == asio::error::interrupted) continue;
    if (ec) fail("cannot accept on the loopback listener", ec.message());
    if (server.remote_endpoint(ec) == client_end && !ec) break;
    server.close(ec);
  }
  // No lingering state on the loopback: the client's final close resets instead of leaving a
  // TIME_WAIT entry per input.
  client.set_option(asio::socket_base::linger(true, 0), ec);
}

// The client's side: sends `bytes` (then ends its sending side unless `keep_open`), and reads
// until the server ends the connection.
inline boost::asio::awaitable<void> send_all(boost::asio::ip::tcp::socket& socket,
                                             std::string_view bytes, bool keep_open, bool& done) {
  namespace asio = boost::asio;
  // The server may close before taking everything: the write error is expected then.
  auto [ec, n] =
      co_await asio::async_write(socket, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
  (void)n;
  boost::system::error_code ignored;
  if (!keep_open) socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  done = true;
}

inline boost::asio::awaitable<void> read_all(boost::asio::ip::tcp::socket& socket, bool& done) {
  namespace asio = boost::asio;
  char buffer[64 * 1024];
  for (;;) {
    auto [ec, n] =
        co_await socket.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) break;
  }
  done = true;
}

}  // namespace respondo::fuzz
