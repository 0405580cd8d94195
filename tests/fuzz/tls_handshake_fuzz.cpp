// Bytes as what a client sends first on a connection to a listener with TLS: every input is made
// to begin a TLS handshake record, and the seeds are real ClientHellos, whole and cut short.
// Over a real loopback TCP pair the client writes them all, closes its sending side and reads
// until the end, while serve_connection serves the other end. Whatever the bytes, the handshake
// must fail or finish, and the connection end soon after the client's close with no work left.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "engine/http/serve.hpp"
#include "engine/http/tls.hpp"
#include "tests/fuzz/fuzz_support.hpp"
#include "tests/fuzz/loopback.hpp"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using respondo::Result;
using respondo::http::Request;
using respondo::http::Response;

constexpr auto kEndWithin = std::chrono::seconds(5);

asio::awaitable<Result<Response>> handler(Request request) {
  co_return Response{200, {{"content-type", "text/plain"}}, std::move(request.target)};
}

// One server context for the process, with a certificate made in the scratch directory.
const std::shared_ptr<asio::ssl::context>& tls_context() {
  static const std::shared_ptr<asio::ssl::context> context = [] {
    const std::string dir = (respondo::fuzz::scratch_dir() / "tls").string();
    auto made = respondo::http::ensure_self_signed(dir);
    if (!made) respondo::fuzz::fail("cannot make a certificate", made.error());
    auto server = respondo::http::load_tls_server(made->cert_path, made->key_path);
    if (!server) respondo::fuzz::fail("cannot load the certificate", server.error());
    return server->context;
  }();
  return context;
}

asio::awaitable<void> serve(tcp::socket socket, bool& done) {
  respondo::http::ServeOptions options;
  options.tls = tls_context();
  auto result = co_await respondo::http::serve_connection(std::move(socket), &handler, options);
  (void)result;  // an error is a fine end here: the bytes are mostly garbage
  done = true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The first byte is that of a handshake record, so that every input reaches the handshake.
  std::string bytes = "\x16";
  bytes.append(reinterpret_cast<const char*>(data), size);

  asio::io_context io;
  tcp::socket client(io);
  tcp::socket server(io);
  respondo::fuzz::connect_loopback(client, server);

  bool served = false, sent = false, received = false;
  asio::co_spawn(io, serve(std::move(server), served), asio::detached);
  asio::co_spawn(io, respondo::fuzz::send_all(client, bytes, false, sent), asio::detached);
  asio::co_spawn(io, respondo::fuzz::read_all(client, received), asio::detached);
  io.run_for(kEndWithin);

  if (!served || !sent || !received) {
    respondo::fuzz::fail("the connection did not end within 5 s of the client's close",
                         std::string("served ") + (served ? "yes" : "no") + ", sent " +
                             (sent ? "yes" : "no") + ", client saw the end " +
                             (received ? "yes" : "no"));
  }
  if (!io.stopped()) {
    respondo::fuzz::fail("work still pending 5 s after the connection ended");
  }
  return 0;
}
