#include "engine/http/transport.hpp"

#include <openssl/ssl.h>

#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace respondo::http {

namespace asio = boost::asio;
using TlsStream = asio::ssl::stream<Transport::Socket>;

struct Transport::Tls {
  Tls(Socket socket, asio::ssl::context& context) : stream(std::move(socket), context) {}
  TlsStream stream;
};

namespace {

struct TlsRead {
  TlsStream& stream;
  asio::mutable_buffer into;
  bool started = false;

  template <class Self>
  void operator()(Self& self, boost::system::error_code ec = {}, std::size_t n = 0) {
    if (!started) {
      started = true;
      stream.async_read_some(into, std::move(self));
      return;
    }
    if (ec == asio::ssl::error::stream_truncated) ec = asio::error::eof;
    self.complete(ec, n);
  }
};

}  // namespace

Transport::Transport(Socket socket) : plain_(std::move(socket)) {}
Transport::Transport(Transport&&) noexcept = default;
Transport& Transport::operator=(Transport&&) noexcept = default;
Transport::~Transport() = default;

Transport::Socket& Transport::tls_socket() {
  return tls_->stream.next_layer();
}

void Transport::start_tls(asio::ssl::context& context) {
  tls_ = std::make_unique<Tls>(std::move(plain_), context);
}

void Transport::tls_handshake(asio::const_buffer received, Completion handler) {
  tls_->stream.async_handshake(asio::ssl::stream_base::server, received, std::move(handler));
}

std::string_view Transport::alpn_protocol() {
  const unsigned char* name = nullptr;
  unsigned int size = 0;
  SSL_get0_alpn_selected(tls_->stream.native_handle(), &name, &size);
  return {reinterpret_cast<const char*>(name), size};
}

void Transport::tls_read_some(asio::mutable_buffer into, Completion handler) {
  asio::async_compose<Completion, Signature>(TlsRead{tls_->stream, into}, handler, tls_->stream);
}

void Transport::tls_write_staged(Completion handler) {
  tls_->stream.async_write_some(asio::buffer(staged_), std::move(handler));
}

asio::awaitable<void> Transport::close_notify() {
  if (!tls_) co_return;
  SSL* ssl = tls_->stream.native_handle();
  // Only on a connection whose handshake is done, and once.
  if (!SSL_is_init_finished(ssl) || (SSL_get_shutdown(ssl) & SSL_SENT_SHUTDOWN) != 0) co_return;
  // As if the peer's alert had come already: the shutdown then ends once ours is written,
  // instead of reading on for the peer's.
  SSL_set_shutdown(ssl, SSL_get_shutdown(ssl) | SSL_RECEIVED_SHUTDOWN);
  auto done = std::make_shared<bool>(false);
  asio::steady_timer bound(co_await asio::this_coro::executor, kCloseNotifyLimit);
  bound.async_wait([this, done](const boost::system::error_code& ec) {
    boost::system::error_code ignored;
    if (!ec && !*done) socket().cancel(ignored);
  });
  co_await tls_->stream.async_shutdown(asio::as_tuple(asio::use_awaitable));
  *done = true;
  bound.cancel();
}

asio::awaitable<void> Transport::drain() {
  using Clock = std::chrono::steady_clock;
  const auto end = Clock::now() + kDrainLimit;
  asio::steady_timer bound(co_await asio::this_coro::executor);
  // The TCP socket itself: after close_notify there is nothing more to read over TLS.
  std::array<char, 16 * 1024> scratch;
  for (auto now = Clock::now(); now < end; now = Clock::now()) {
    auto done = std::make_shared<bool>(false);
    bound.expires_at(std::min(end, now + kDrainPause));
    bound.async_wait([this, done](const boost::system::error_code& ec) {
      boost::system::error_code ignored;
      if (!ec && !*done) socket().cancel(ignored);
    });
    auto [ec, n] = co_await socket().async_read_some(asio::buffer(scratch),
                                                     asio::as_tuple(asio::use_awaitable));
    *done = true;
    bound.cancel();
    if (ec) break;
  }
}

}  // namespace respondo::http
