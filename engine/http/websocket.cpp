// WebSocket connections (RFC 6455) taken over from HTTP/1.1, with Beast's websocket stream on the
// connection's own transport. Beast answers pings and closing handshakes itself, refuses frames
// and messages over kMaxWebSocketMessage with close code 1009 before reading their payload, and
// malformed frames with 1002.
#include <deque>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include "engine/http/connection.hpp"
#include "engine/http/streams.hpp"

namespace respondo::http {

// Beast closes the stream beneath through these, found by argument-dependent lookup. Over TLS
// the TCP connection ends without close_notify: the WebSocket's closing handshake has said all.
void teardown(boost::beast::role_type role, Transport& transport, boost::system::error_code& ec) {
  boost::beast::websocket::teardown(role, transport.socket(), ec);
}

void beast_close_socket(Transport& transport) {
  boost::system::error_code ignored;
  transport.socket().close(ignored);
}

template <class TeardownHandler>
void async_teardown(boost::beast::role_type role, Transport& transport, TeardownHandler&& handler) {
  boost::beast::websocket::async_teardown(role, transport.socket(),
                                          std::forward<TeardownHandler>(handler));
}

}  // namespace respondo::http

#include <boost/beast/websocket/stream.hpp>

namespace respondo::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using boost::system::error_code;

namespace {

// A client that takes nothing while this much waits to be sent is closed: no growth for it.
constexpr std::size_t kMaxQueued = 8 * 1024 * 1024;

class Connection final : public WebSocketChannel, public std::enable_shared_from_this<Connection> {
 public:
  Connection(Transport socket, std::shared_ptr<WebSocketSession> session)
      : ws_(std::move(socket)), session_(std::move(session)) {}

  asio::awaitable<void> run(std::string received);

  void send(std::string data, bool binary) override {
    if (close_code_ || over_) return;
    queued_ += data.size();
    if (queued_ > kMaxQueued) {
      // Its socket is full and it reads nothing: no closing handshake either.
      error_code ignored;
      ws_.next_layer().socket().cancel(ignored);
      ws_.next_layer().socket().close(ignored);
      over_ = true;
      why_ = "the client took nothing while more than 8 MiB waited for it";
      return;
    }
    queue_.emplace_back(std::move(data), binary);
    if (!writing_) write_next();
  }

  void close(std::uint16_t code) override {
    if (close_code_ || over_) return;
    close_code_ = code;
    if (!writing_) write_next();
  }

  asio::any_io_executor executor() override { return ws_.get_executor(); }

 private:
  void write_next() {
    if (over_ || !open_) return;
    if (queue_.empty()) {
      if (close_code_ && !close_sent_) {
        close_sent_ = true;
        writing_ = true;
        ws_.async_close(websocket::close_reason(*close_code_),
                        [self = shared_from_this()](const error_code&) { self->writing_ = false; });
      }
      return;
    }
    writing_ = true;
    ws_.binary(queue_.front().second);
    ws_.async_write(asio::buffer(queue_.front().first),
                    [self = shared_from_this()](const error_code& ec, std::size_t) {
                      self->writing_ = false;
                      self->queued_ -= self->queue_.front().first.size();
                      self->queue_.pop_front();
                      if (ec) {
                        self->over_ = true;  // the read ends too and says why
                        return;
                      }
                      self->write_next();
                    });
  }

  websocket::stream<Transport> ws_;
  std::shared_ptr<WebSocketSession> session_;
  std::deque<std::pair<std::string, bool>> queue_;
  std::size_t queued_ = 0;
  std::optional<std::uint16_t> close_code_;
  bool close_sent_ = false;
  bool writing_ = false;
  bool open_ = false;
  bool over_ = false;
  std::string why_;
};

std::string close_words(const error_code& ec, const websocket::close_reason& reason,
                        bool we_closed) {
  if (ec == websocket::error::closed || (we_closed && ec == asio::error::operation_aborted)) {
    return we_closed ? "closed by the engine" : "closed by the client";
  }
  if (ec == websocket::error::message_too_big) return "message over 16 MiB refused";
  if (ec.category() == websocket::make_error_code(websocket::error::bad_opcode).category()) {
    return "malformed frame: " + ec.message();
  }
  (void)reason;
  return "connection lost: " + ec.message();
}

asio::awaitable<void> Connection::run(std::string received) {
  auto self = shared_from_this();
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = std::chrono::seconds(30);
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  ws_.set_option(timeouts);
  ws_.set_option(websocket::stream_base::decorator([](websocket::response_type& response) {
    // Beast names itself unless told otherwise; the other answers name no server.
    response.set(beast::http::field::server, "respondo");
  }));
  ws_.read_message_max(kMaxWebSocketMessage);
  ws_.auto_fragment(false);
  // The session may queue messages (and pushes reach it) before the 101 goes out: a client that
  // has seen it is served as open.
  session_->opened(self);
  {
    auto [ec] =
        co_await ws_.async_accept(asio::buffer(received), asio::as_tuple(asio::use_awaitable));
    if (ec) {
      over_ = true;
      session_->ended(1006, "handshake failed: " + ec.message());
      co_return;
    }
  }
  open_ = true;
  write_next();
  beast::flat_buffer in;
  error_code ec;
  for (;;) {
    in.clear();
    std::size_t n = 0;
    std::tie(ec, n) = co_await ws_.async_read(in, asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    session_->received(*this, beast::buffers_to_string(in.data()), !ws_.got_text());
  }
  open_ = false;
  const std::uint16_t code = ec == websocket::error::closed || ws_.reason().code != 0
                                 ? static_cast<std::uint16_t>(ws_.reason().code)
                                 : std::uint16_t{1006};
  std::string why = over_ && !why_.empty() ? why_ : close_words(ec, ws_.reason(), close_sent_);
  if (ec == websocket::error::message_too_big) {
    session_->ended(1009, why);
  } else if (ec == websocket::error::closed && close_code_) {
    session_->ended(*close_code_, why);
  } else {
    session_->ended(code == 0 ? 1005 : code, why);
  }
  // A write still under way holds the connection and ends with the socket.
  if (!writing_) {
    error_code ignored;
    ws_.next_layer().socket().close(ignored);
  }
}

}  // namespace

WebSocketSession::WebSocketSession(const Request& request) {
  head_ = request.method + " " + request.target + " " + request.version + "\r\n";
  for (const auto& [name, value] : request.headers) {
    head_ += name;
    head_ += ": ";
    head_ += value;
    head_ += "\r\n";
  }
  head_ += "\r\n";
}

bool is_websocket_upgrade(const Request& request) {
  if (request.version != "HTTP/1.1" || request.method != "GET") return false;
  for (const auto& [name, value] : request.headers) {
    if (name == "upgrade" && equals_lower(value, "websocket")) return true;
  }
  return false;
}

asio::awaitable<void> run_websocket(Transport socket, std::string received,
                                    std::shared_ptr<WebSocketSession> session) {
  auto connection = std::make_shared<Connection>(std::move(socket), std::move(session));
  co_await connection->run(std::move(received));
}

}  // namespace respondo::http
