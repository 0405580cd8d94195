// The byte stream of one connection: the accepted TCP socket as it is, or TLS over it once the
// first bytes began a handshake. The protocols read and write through it as through a socket;
// cleartext pays one branch per call.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>

namespace respondo::http {

class Transport {
 public:
  using Socket = boost::asio::ip::tcp::socket;
  using TlsStream = boost::asio::ssl::stream<Socket>;
  using executor_type = Socket::executor_type;

  explicit Transport(Socket socket) : plain_(std::move(socket)) {}

  executor_type get_executor() { return socket().get_executor(); }
  // The TCP socket beneath, for socket options, cancelling and closing.
  Socket& socket() { return tls_ ? tls_->stream.next_layer() : plain_; }
  bool is_tls() const { return tls_ != nullptr; }
  TlsStream& tls() { return tls_->stream; }

  // From now on the connection speaks TLS with `context`; the handshake is the caller's.
  void start_tls(boost::asio::ssl::context& context) {
    tls_ = std::make_unique<Tls>(std::move(plain_), context);
  }

  // As a socket's; over TLS, a peer that closes without close_notify ends the stream with eof
  // like a TCP peer (the framing of HTTP, not TLS, tells whether a message was whole).
  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    if (tls_) [[unlikely]] {
      return tls_read_some(buffers, std::forward<Token>(token));
    }
    return plain_.async_read_some(buffers, std::forward<Token>(token));
  }

  // Writes what the socket takes now without waiting. Over TLS nothing is written here (a
  // record cut short in a non-blocking socket cannot be resumed): the caller waits instead.
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers, boost::system::error_code& ec) {
    if (tls_) [[unlikely]] {
      ec = boost::asio::error::would_block;
      return 0;
    }
    return plain_.write_some(buffers, ec);
  }

  // Over TLS the buffers are gathered into one record of at most 16 KiB: TLS would make a
  // record (and a socket write) of every buffer, and answers come in several small ones.
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    if (tls_) [[unlikely]] {
      return tls_write_some(buffers, std::forward<Token>(token));
    }
    return plain_.async_write_some(buffers, std::forward<Token>(token));
  }

  void shutdown(Socket::shutdown_type what, boost::system::error_code& ec) {
    socket().shutdown(what, ec);
  }
  void close(boost::system::error_code& ec) { socket().close(ec); }

 private:
  static constexpr std::size_t kRecord = 16 * 1024;

  // The TLS halves stay out of line, so that cleartext calls inline as they did on a socket.
  template <class Buffers, class Token>
  [[gnu::noinline]] auto tls_read_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        TlsRead<Buffers>{tls_->stream, buffers}, token, tls_->stream);
  }

  template <class Buffers, class Token>
  [[gnu::noinline]] auto tls_write_some(const Buffers& buffers, Token&& token) {
    std::vector<char>& staged = tls_->staged;
    staged.clear();
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers) && staged.size() < kRecord; ++it) {
      const boost::asio::const_buffer piece(*it);
      const std::size_t n = std::min(piece.size(), kRecord - staged.size());
      const char* bytes = static_cast<const char*>(piece.data());
      staged.insert(staged.end(), bytes, bytes + n);
    }
    return tls_->stream.async_write_some(boost::asio::buffer(staged), std::forward<Token>(token));
  }

  struct Tls {
    Tls(Socket socket, boost::asio::ssl::context& context) : stream(std::move(socket), context) {}
    TlsStream stream;
    std::vector<char> staged;  // the record being written; one write at a time
  };

  template <class Buffers>
  struct TlsRead {
    TlsStream& stream;
    Buffers buffers;
    bool started = false;

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}, std::size_t n = 0) {
      if (!started) {
        started = true;
        stream.async_read_some(buffers, std::move(self));
        return;
      }
      if (ec == boost::asio::ssl::error::stream_truncated) ec = boost::asio::error::eof;
      self.complete(ec, n);
    }
  };

  Socket plain_;
  std::unique_ptr<Tls> tls_;
};

}  // namespace respondo::http
