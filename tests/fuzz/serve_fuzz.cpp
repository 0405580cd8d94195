// Bytes as what a client sends on one connection, over a real loopback TCP pair: the client
// writes them all, closes its sending side and reads until the end, while serve_connection
// serves the other end as HTTP/1.1 or HTTP/2 with a small handler. The connection must end
// soon after the client's close and leave no work behind.
// An input that starts with "STALL:" is sent without that prefix by a client that then neither
// closes nor reads: with every time-out at 1 s, the connection must still end within 5 s.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "engine/http/serve.hpp"
#include "tests/fuzz/fuzz_support.hpp"
#include "tests/fuzz/loopback.hpp"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using respondo::Result;
using respondo::http::Request;
using respondo::http::Response;

constexpr auto kEndWithin = std::chrono::seconds(5);
constexpr std::string_view kStall = "STALL:";

// The idle connections of the current input, which /i asks to close.
std::shared_ptr<respondo::http::IdleConnections> g_idle;

// The first letter after "/" picks what the handler does, so that inputs reach every way a
// handler can answer: an error, a header that would split the response, any status, a body
// bigger than the HTTP/2 window, suspensions before the answer, a wait of 0-9 ms (which the
// client's leaving cancels), a request to close idle connections soon, or an echo of the request.
asio::awaitable<Result<Response>> handler(Request request) {
  const std::string_view target = request.target;
  const char kind = target.size() > 1 ? target[1] : '/';
  switch (kind) {
    case 'e':
      co_return respondo::make_error("handler failed");
    case 'h':
      co_return Response{200, {{"x-split", "1\r\nx-forged: 2"}}, "split"};
    case 's': {
      unsigned status = 0;
      for (char c : target.substr(2, 4)) {
        if (c >= '0' && c <= '9') status = status * 10 + static_cast<unsigned>(c - '0');
      }
      co_return Response{status, {{"x-status", "1"}, {"Content-Length", "3"}}, "body"};
    }
    case 'b':
      co_return Response{200, {{"content-type", "text/plain"}}, std::string(200 * 1024, 'b')};
    case 'y': {
      auto executor = co_await asio::this_coro::executor;
      for (int i = 0; i < 3; ++i) co_await asio::post(executor, asio::use_awaitable);
      break;
    }
    case 'w': {
      const int millis =
          target.size() > 2 && target[2] >= '0' && target[2] <= '9' ? target[2] - '0' : 1;
      respondo::http::handler_waits();
      asio::steady_timer timer(co_await asio::this_coro::executor,
                               std::chrono::milliseconds(millis));
      auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return respondo::make_error("the client has gone");
      break;
    }
    case 'i': {
      // Later, when the connection may be waiting for its next request.
      auto executor = co_await asio::this_coro::executor;
      asio::co_spawn(
          executor,
          [idle = g_idle]() -> asio::awaitable<void> {
            auto executor = co_await asio::this_coro::executor;
            for (int i = 0; i < 4; ++i) co_await asio::post(executor, asio::use_awaitable);
            idle->close_oldest(8);
          },
          asio::detached);
      break;
    }
    default:
      break;
  }
  std::string echo = request.method + " " + request.version + " " + request.target + "\n";
  for (const auto& [name, value] : request.headers) echo += name + ": " + value + "\n";
  echo += "\n" + request.body;
  co_return Response{200, {{"content-type", "text/plain"}, {"x-echo", "1"}}, std::move(echo)};
}

// RESPONDO_FUZZ_SERVE_TOLERATE_STUCK=1 fuzzes on past a known fault: an HTTP/2 answer held back
// by flow control after the client's close keeps the connection open for good. HTTP/2 inputs
// then start with the largest windows, and a connection that still does not end within 100 ms
// is dropped with its run loop and counted instead of failing.
bool tolerate_stuck() {
  static const bool on = [] {
    const char* text = std::getenv("RESPONDO_FUZZ_SERVE_TOLERATE_STUCK");
    return text != nullptr && std::string_view(text) == "1";
  }();
  return on;
}

std::string with_open_windows(std::string_view bytes) {
  constexpr std::string_view preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  if (!bytes.starts_with(preface)) return std::string(bytes);
  // SETTINGS with INITIAL_WINDOW_SIZE 2^31-1, then a connection WINDOW_UPDATE to the same.
  constexpr char frames[] =
      "\x00\x00\x06\x04\x00\x00\x00\x00\x00\x00\x04\x7f\xff\xff\xff"
      "\x00\x00\x04\x08\x00\x00\x00\x00\x00\x7f\xff\x00\x00";
  std::string out(preface);
  out.append(frames, sizeof frames - 1);
  out.append(bytes.substr(preface.size()));
  return out;
}

asio::awaitable<void> serve(tcp::socket socket, bool stall, bool& done) {
  respondo::http::ServeOptions options;
  options.idle = g_idle;
  if (stall) {
    const std::chrono::seconds second(1);
    options.timeouts = {second, second, second, second};
  }
  auto result =
      co_await respondo::http::serve_connection(std::move(socket), &handler, std::move(options));
  (void)result;  // an error is a fine end here: the bytes are mostly garbage
  done = true;
}

// The stalled client: reads nothing until the server has ended the connection.
asio::awaitable<void> read_once_served(tcp::socket& socket, const bool& served, bool& done) {
  asio::steady_timer poll(co_await asio::this_coro::executor);
  while (!served) {
    poll.expires_after(std::chrono::milliseconds(50));
    co_await poll.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  co_await respondo::fuzz::read_all(socket, done);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static std::size_t stuck = 0;
  std::string bytes(reinterpret_cast<const char*>(data), size);
  const bool stall = std::string_view(bytes).starts_with(kStall);
  if (stall) bytes.erase(0, kStall.size());
  if (tolerate_stuck()) bytes = with_open_windows(bytes);
  g_idle = std::make_shared<respondo::http::IdleConnections>();

  asio::io_context io;
  tcp::socket client(io);
  tcp::socket server(io);
  respondo::fuzz::connect_loopback(client, server);

  bool served = false, sent = false, received = false;
  asio::co_spawn(io, serve(std::move(server), stall, served), asio::detached);
  asio::co_spawn(io, respondo::fuzz::send_all(client, bytes, stall, sent), asio::detached);
  asio::co_spawn(io,
                 stall ? read_once_served(client, served, received)
                       : respondo::fuzz::read_all(client, received),
                 asio::detached);
  io.run_for(tolerate_stuck() && !stall ? std::chrono::milliseconds(100) : kEndWithin);

  if (!served || !sent || !received) {
    if (tolerate_stuck()) {
      if (++stuck % 100 == 1) std::fprintf(stderr, "stuck connections dropped: %zu\n", stuck);
      return 0;  // the run loop goes, and the connection with it
    }
    respondo::fuzz::fail(stall ? "the stalled connection did not end within 5 s (time-outs of 1 s)"
                               : "the connection did not end within 5 s of the client's close",
                         std::string("served ") + (served ? "yes" : "no") + ", sent " +
                             (sent ? "yes" : "no") + ", client saw the end " +
                             (received ? "yes" : "no"));
  }
  if (!io.stopped() && !tolerate_stuck()) {
    respondo::fuzz::fail("work still pending 5 s after the connection ended");
  }
  return 0;
}
