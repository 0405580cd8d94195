// The byte stream of one connection: the accepted TCP socket as it is, or TLS over it once the
// first bytes began a handshake. The protocols read and write through it as through a socket;
// cleartext pays one branch per call. The TLS halves live in transport.cpp, behind type-erased
// handlers: the TLS stream's templates in the protocols' own files would change how the compiler
// inlines their cleartext paths.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace boost::asio::ssl {
class context;
}

namespace respondo::http {

class Transport {
 public:
  using Socket = boost::asio::ip::tcp::socket;
  using executor_type = Socket::executor_type;
  using Signature = void(boost::system::error_code, std::size_t);
  using Completion = boost::asio::any_completion_handler<Signature>;

  explicit Transport(Socket socket);
  Transport(Transport&&) noexcept;
  Transport& operator=(Transport&&) noexcept;
  ~Transport();

  executor_type get_executor() { return socket().get_executor(); }
  // The TCP socket beneath, for socket options, cancelling and closing.
  Socket& socket() { return tls_ ? tls_socket() : plain_; }
  bool is_tls() const { return tls_ != nullptr; }
  // The client's address without port (empty when unknown), for the requests' `peer`.
  const std::string& peer() const { return peer_; }
  void set_peer(std::string peer) { peer_ = std::move(peer); }

  // From now on the connection speaks TLS with `context`.
  void start_tls(boost::asio::ssl::context& context);
  // The server's handshake, fed first with `received` (the start of the ClientHello, already
  // read); completes with the bytes of it used.
  template <class Token>
  auto async_handshake(boost::asio::const_buffer received, Token&& token) {
    return boost::asio::async_initiate<Token, Signature>(
        [this](auto handler, boost::asio::const_buffer bytes) {
          tls_handshake(bytes, Completion(std::move(handler)));
        },
        token, received);
  }
  // The protocol ALPN chose; empty when the client offered neither h2 nor http/1.1.
  std::string_view alpn_protocol();

  // As a socket's; over TLS, a peer that closes without close_notify ends the stream with eof
  // like a TCP peer (the framing of HTTP, not TLS, tells whether a message was whole).
  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    if (tls_) [[unlikely]] {
      return boost::asio::async_initiate<Token, Signature>(
          [this](auto handler, boost::asio::mutable_buffer into) {
            tls_read_some(into, Completion(std::move(handler)));
          },
          token, boost::asio::mutable_buffer(*boost::asio::buffer_sequence_begin(buffers)));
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
      stage(buffers);
      return boost::asio::async_initiate<Token, Signature>(
          [this](auto handler) { tls_write_staged(Completion(std::move(handler))); }, token);
    }
    return plain_.async_write_some(buffers, std::forward<Token>(token));
  }

  // Over TLS, sends our close_notify, so that the peer sees an orderly end rather than one cut
  // short; then the TCP socket may close. The peer's own alert is not awaited, and a peer that
  // takes nothing holds the connection for kCloseNotifyLimit at most. Nothing else may be under
  // way on the stream (a record cut short would garble the alert). Cleartext: nothing to do.
  boost::asio::awaitable<void> close_notify();
  static constexpr std::chrono::seconds kCloseNotifyLimit{5};
  // After our sending side is shut: reads and drops what the peer still sends, until it closes,
  // pauses for kDrainPause, or kDrainLimit has passed. A close with unread bytes sends a reset,
  // which can cost the peer the last answer (and the alert) before it has read them.
  boost::asio::awaitable<void> drain();
  static constexpr std::chrono::seconds kDrainLimit{2};
  static constexpr std::chrono::milliseconds kDrainPause{500};

  void shutdown(Socket::shutdown_type what, boost::system::error_code& ec) {
    socket().shutdown(what, ec);
  }
  void close(boost::system::error_code& ec) { socket().close(ec); }

 private:
  static constexpr std::size_t kRecord = 16 * 1024;
  struct Tls;

  template <class Buffers>
  void stage(const Buffers& buffers) {
    staged_.clear();
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers) && staged_.size() < kRecord; ++it) {
      const boost::asio::const_buffer piece(*it);
      const std::size_t n = std::min(piece.size(), kRecord - staged_.size());
      const char* bytes = static_cast<const char*>(piece.data());
      staged_.insert(staged_.end(), bytes, bytes + n);
    }
  }

  Socket& tls_socket();
  void tls_handshake(boost::asio::const_buffer received, Completion handler);
  void tls_read_some(boost::asio::mutable_buffer into, Completion handler);
  void tls_write_staged(Completion handler);

  Socket plain_;
  std::unique_ptr<Tls> tls_;
  std::vector<char> staged_;  // the TLS record being written; one write at a time
  std::string peer_;
};

}  // namespace respondo::http
