// HTTP/1.1 (and 1.0) on one connection. Beast's basic_parser reads each request straight into
// a Request; the response head is written by hand and sent with the body in one gather write.
//
// Limits:
// - request head (request line and header fields): at most 8192 bytes (Beast's default), else
//   431 and close;
// - request body: at most the BodyLimit (1048576 bytes by default, as Beast's; content-length,
//   or the sum of the chunk sizes), else 413 with the limit's text and close.
// Beast leaves chunk-size lines and the trailer section unbounded; we allow 64 KiB of unparsed
// bytes there (else 400 and close).
// Time-outs (ServeOptions): a request head must be whole within `header` of its first byte, the
// first one within `header` of the connection's opening (else 408), body bytes may pause for at
// most `body` (else 408), the next request on a kept connection may take `idle` (then the
// connection closes quietly), and a peer that takes nothing of an answer for `send` loses the
// connection.
//
// While a handler waits, one read stays outstanding on the socket: what it reads is the next
// pipelined request, and the end of the connection (or an error) cancels the handler's waits at
// once, as a reset stream does over HTTP/2. A client that sends its requests and leaves so holds
// nothing in the engine.
#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include "engine/http/connection.hpp"
#include "engine/http/streams.hpp"

namespace respondo::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr std::size_t kReadSize = 16 * 1024;
constexpr std::size_t kMaxUnparsedBody = 64 * 1024;
// Unparsed bytes above which a waiting handler's read stops: a client cannot make a connection
// hold more than this by pipelining while its handlers wait.
constexpr std::size_t kMaxReadAhead = 64 * 1024;
constexpr std::string_view kClosedEarly = "connection closed before message completed";
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr std::size_t kSendFileFrom = 16 * 1024;
constexpr std::uint64_t kReserveAtMost = 1024 * 1024;

char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Parses one request into `request`; a new parser is needed for every request.
class RequestParser final : public bhttp::basic_parser<true> {
 public:
  Request request;
  bool expect_continue = false;
  // Why a head that Beast accepts is refused all the same; set with a parse error.
  std::string_view refusal;

 private:
  void on_request_impl(bhttp::verb, beast::string_view method, beast::string_view target,
                       int version, beast::error_code&) override {
    request.method.assign(method.data(), method.size());
    request.target.assign(target.data(), target.size());
    http10_ = version == 10;
    request.version = http10_ ? "HTTP/1.0" : "HTTP/1.1";
  }

  void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}

  void on_field_impl(bhttp::field field, beast::string_view name, beast::string_view value,
                     beast::error_code&) override {
    if (is_header_done()) return;  // trailer fields of a chunked body are not request headers
    if (field == bhttp::field::expect && beast::iequals(value, "100-continue")) {
      expect_continue = true;
    }
    if (field == bhttp::field::host) ++hosts_;
    if (field == bhttp::field::transfer_encoding) transfer_encoding_ = true;
    auto& header = request.headers.emplace_back(std::string(name.data(), name.size()),
                                                std::string(value.data(), value.size()));
    for (char& c : header.first) c = ascii_lower(c);
  }

  // Framing that a proxy in front might read differently would let a client hide a second
  // request in the body of the first: such heads are refused, and the connection closes.
  void on_header_impl(beast::error_code& ec) override {
    if (transfer_encoding_) {
      if (http10_) {
        refusal = "Transfer-Encoding in an HTTP/1.0 request";
      } else if (!chunked()) {
        refusal = "Transfer-Encoding whose last coding is not chunked";
      } else if (content_length()) {
        refusal = "both Transfer-Encoding and Content-Length";
      }
    }
    if (refusal.empty() && !http10_ && hosts_ != 1) {
      refusal = hosts_ == 0 ? "no Host header" : "more than one Host header";
    }
    if (!refusal.empty()) ec = bhttp::error::bad_transfer_encoding;
  }

  void on_body_init_impl(const boost::optional<std::uint64_t>& length,
                         beast::error_code&) override {
    // Beast has already held the length against the body limit. A large body grows as its
    // bytes come: a client that only claims one takes no more memory than it sends.
    if (length) request.body.reserve(static_cast<std::size_t>(std::min(*length, kReserveAtMost)));
  }

  std::size_t on_body_impl(beast::string_view body, beast::error_code&) override {
    request.body.append(body.data(), body.size());
    return body.size();
  }

  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}

  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body,
                                 beast::error_code&) override {
    request.body.append(body.data(), body.size());
    return body.size();
  }

  void on_finish_impl(beast::error_code&) override {}

  bool http10_ = false;
  bool transfer_encoding_ = false;
  int hosts_ = 0;
};

template <class Number>
void append_number(std::string& out, Number n) {
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
  out.append(digits, end);
}

bool has_token(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    const auto comma = list.find(',');
    auto item = list.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (beast::iequals(item, token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

class Http1Connection;
// The connection on this thread whose handler runs and has not yet said that it waits. Each
// connection keeps to one thread, so no lock: a handler that suspends without waiting leaves it
// set, which at worst starts that connection's read when another handler waits.
thread_local Http1Connection* t_waiting_handler = nullptr;

class Http1Connection {
 public:
  Http1Connection(Transport socket, ReadBuffer buffer, Handler handler, RefusalHeaders refusal,
                  BodyLimit body_limit, Watchdog& watchdog)
      : socket_(std::move(socket)),
        buffer_(std::move(buffer)),
        handler_(std::move(handler)),
        refusal_(std::move(refusal)),
        body_limit_(std::move(body_limit)),
        watchdog_(watchdog),
        read_done_(socket_.get_executor()) {
    watchdog_.watch(&socket_);
  }
  ~Http1Connection() {
    if (t_waiting_handler == this) t_waiting_handler = nullptr;
    watchdog_.watch(nullptr);
  }
  Http1Connection(const Http1Connection&) = delete;
  Http1Connection& operator=(const Http1Connection&) = delete;

  asio::awaitable<Result<void>> run();
  // run() is a task of its own, bound to this slot: the end of the client cancels the handler's
  // waits through it. The owner's cancellation comes through cancel().
  asio::cancellation_slot task_slot() { return cancel_.slot(); }
  void cancel(asio::cancellation_type type) { cancel_.emit(type); }
  // The read that stays outstanding while a handler waits, and its completion.
  void watch_peer();

 private:
  // One request: read, handle, answer. Sets `close` when the connection ends after it.
  asio::awaitable<Result<void>> serve_one(bool& close);
  // `between_requests`: nothing of a next request has come yet.
  asio::awaitable<error_code> read_more(bool between_requests = false);
  asio::awaitable<error_code> write(std::string_view head, std::string_view body) {
    return write_all(socket_, asio::buffer(head), asio::buffer(body), &watchdog_);
  }
  // The end of the connection after a write failed.
  Result<void> write_failed(const error_code& ec);
  // Answers `status` (CORS headers, and `text` as the body), then the connection ends with
  // `message`.
  asio::awaitable<Result<void>> reject(unsigned status, std::string message,
                                       std::string_view text = {});
  // The answer to what the parser refused: 431 or 413 for its limits, else 400 with `what`.
  asio::awaitable<Result<void>> reject_refused(const beast::error_code& ec, std::string_view what);
  void build_head(const Response& response, bool send_length, bool http10, bool keep_alive,
                  bool own_connection_header);
  // A body produced over time: each piece goes out as it comes (chunked, or within the
  // announced length). Sets `close` when the connection ends after it.
  asio::awaitable<Result<void>> send_stream(Response& answer, bool http10, bool keep_alive,
                                            bool own_connection_header, bool& close);
  // The answer that serve_one left in lasting_: a stream or a WebSocket.
  asio::awaitable<Result<void>> serve_lasting(bool& close);
  // The connection becomes a WebSocket; it ends with it.
  asio::awaitable<Result<void>> take_over(std::shared_ptr<WebSocketSession> session);
  void skip_empty_lines();
  void start_watch_read();
  void on_watch_read(const error_code& ec, std::size_t n);
  // Waits for the outstanding read to end; cancels it first unless `keep` (its bytes are
  // wanted).
  asio::awaitable<void> settle_watch_read(bool keep);

  Transport socket_;
  ReadBuffer buffer_;
  Handler handler_;
  RefusalHeaders refusal_;
  BodyLimit body_limit_;
  Watchdog& watchdog_;
  bool first_ = true;  // no request served yet: the head time-out runs from the opening
  std::string head_;
  std::optional<RequestParser> parser_;
  struct Lasting {
    Response answer;
    bool http10;
    bool keep_alive;
    bool own_connection_header;
  };
  std::optional<Lasting> lasting_;

  asio::cancellation_signal cancel_;
  asio::steady_timer read_done_;       // wakes settle_watch_read() when the outstanding read ends
  std::unique_ptr<char[]> spare_;      // the outstanding read's bytes, appended to buffer_
  error_code watch_error_;             // how the outstanding read ended, for the next read_more()
  bool in_handler_ = false;            // a handler works on a request
  bool watching_ = false;              // the outstanding read is under way
  bool gone_ = false;                  // the client went while a handler worked
  bool broken_ = false;                // peer gone, write cut short, reset: no close_notify
  bool refused_ = false;               // the peer may still be sending what was refused
  std::array<char, 512> first_bytes_;  // see read_more()
  bool streaming_ = false;             // send_stream() runs: the watch reads into first_bytes_
  char* watch_bytes_ = nullptr;        // where the outstanding read goes
  std::size_t watch_size_ = 0;
};

Result<void> Http1Connection::write_failed(const error_code& ec) {
  broken_ = true;
  if (ec != asio::error::operation_aborted) return make_error(ec.message());
  if (watchdog_.expired() == Waiting::send) {
    return make_error(timeout_message(Waiting::send, watchdog_.timeouts().send));
  }
  return Result<void>{};
}

asio::awaitable<Result<void>> Http1Connection::run() {
  co_await asio::this_coro::throw_if_cancelled(false);
  for (;;) {
    bool close = false;
    auto served = co_await serve_one(close);
    if (lasting_) served = co_await serve_lasting(close);
    if (!served || close) {
      error_code ignored;
      if (!socket_.is_tls()) socket_.shutdown(tcp::socket::shutdown_send, ignored);
      co_await settle_watch_read(false);  // its completion refers to this connection
      if (socket_.is_tls()) {
        // The alert goes once nothing else is under way on the stream.
        if (!broken_ && !gone_) co_await socket_.close_notify();
        socket_.shutdown(tcp::socket::shutdown_send, ignored);
      }
      if (refused_ && !broken_ && !buffer_.peer_closed) co_await socket_.drain();
      co_return served;
    }
  }
}

asio::awaitable<Result<void>> Http1Connection::serve_one(bool& close) {
  close = true;
  RequestParser& parser = parser_.emplace();
  parser.body_limit(body_limit_.bytes);
  beast::error_code ec;
  const Timeouts& timeouts = watchdog_.timeouts();

  // The head's time runs from its first byte; before that, from the previous answer. The first
  // head of a connection keeps the time that runs from its opening (a TLS handshake included).
  const bool first = std::exchange(first_, false);
  bool head_begun = first || buffer_.size() > 0;
  if (!first) {
    watchdog_.expect(head_begun ? Waiting::head : Waiting::idle,
                     head_begun ? timeouts.header : timeouts.idle);
  }
  while (!parser.is_header_done()) {
    if (!parser.got_some()) skip_empty_lines();
    if (buffer_.size() > 0) {
      buffer_.consume(parser.put(asio::buffer(buffer_.data(), buffer_.size()), ec));
      if (ec && ec != bhttp::error::need_more) {
        co_return co_await reject_refused(ec, "invalid HTTP request: ");
      }
      if (parser.is_header_done()) break;
    }
    const bool got_some = parser.got_some() || buffer_.size() > 0;
    if (!head_begun && got_some) {
      head_begun = true;
      watchdog_.expect(Waiting::head, timeouts.header);
    }
    const auto read = co_await read_more(!got_some);
    if (read == asio::error::operation_aborted) {
      if (watchdog_.expired() == Waiting::head && got_some) {
        co_return co_await reject(408, timeout_message(Waiting::head, timeouts.header));
      }
      co_return Result<void>{};  // idle, or cancelled by the owner
    }
    if (read == asio::error::eof) {
      // Between requests the peer may simply leave.
      if (!parser.got_some() && buffer_.size() == 0) co_return Result<void>{};
      co_return make_error(std::string(kClosedEarly));
    }
    if (read) {
      broken_ = true;
      co_return make_error(read.message());
    }
  }

  if (parser.expect_continue && !parser.is_done() && parser.request.version == "HTTP/1.1") {
    const auto written = co_await write(kContinue, {});
    if (written) co_return write_failed(written);
  }

  parser.eager(true);
  while (!parser.is_done()) {
    watchdog_.expect(Waiting::body, timeouts.body);
    if (buffer_.size() > 0) {
      buffer_.consume(parser.put(asio::buffer(buffer_.data(), buffer_.size()), ec));
      if (ec && ec != bhttp::error::need_more) {
        co_return co_await reject_refused(ec, "invalid HTTP request body: ");
      }
      if (parser.is_done()) break;
      if (buffer_.size() >= kMaxUnparsedBody) {
        co_return co_await reject(400,
                                  "invalid HTTP request body: chunk header or trailer too long");
      }
    }
    const auto read = co_await read_more();
    if (read == asio::error::operation_aborted) {
      if (watchdog_.expired() != Waiting::body) co_return Result<void>{};
      const std::string cause = timeout_message(Waiting::body, timeouts.body);
      report_body_failure(cause);
      co_return co_await reject(408, cause);
    }
    if (read) {
      broken_ = read != asio::error::eof;
      const std::string cause =
          read == asio::error::eof ? std::string(kClosedEarly) : read.message();
      report_body_failure(cause);
      co_return make_error(cause);
    }
  }

  const bool http10 = parser.request.version == "HTTP/1.0";
  const bool head_request = parser.request.method == "HEAD";
  bool keep_alive = parser.keep_alive();

  watchdog_.clear();
  in_handler_ = true;
  if (!watching_ && !buffer_.peer_closed && !watch_error_ && buffer_.size() < kMaxReadAhead) {
    // The read starts only if the handler says it is about to wait (handler_waits()): most
    // answer at once and need none.
    t_waiting_handler = this;
  }
  Result<Response> answer = make_error("");
  try {
    parser.request.peer = socket_.peer();
    parser.request.tls = socket_.is_tls();
    answer = co_await handler_(std::move(parser.request));
  } catch (const std::exception& e) {
    answer = make_error(e.what());
  } catch (...) {
    answer = make_error("unknown exception");
  }
  in_handler_ = false;
  if (t_waiting_handler == this) t_waiting_handler = nullptr;
  if (gone_) co_return Result<void>{};  // nobody to answer; the request record stays
  if (!answer) co_return make_error("request handler failed: " + answer.error());
  if (answer->websocket) {
    lasting_.emplace(Lasting{std::move(*answer), false, false, false});
    co_return Result<void>{};
  }
  if (auto checked = check_response(*answer); !checked) {
    co_return make_error("request handler failed: " + checked.error());
  }

  // A handler may ask for the connection to end; then its own header says so.
  bool own_connection_header = false;
  for (const auto& [name, value] : answer->headers) {
    if (beast::iequals(name, "connection")) {
      own_connection_header = true;
      if (has_token(value, "close")) keep_alive = false;
    }
  }
  const bool bodyless = status_forbids_body(answer->status);
  if (answer->fault == Fault::reset) {
    // No FIN: the peer's next read fails with "connection reset".
    error_code ignored;
    socket_.socket().set_option(tcp::socket::linger(true, 0), ignored);
    socket_.close(ignored);
    broken_ = true;
    co_return Result<void>{};
  }
  // No answer, but an orderly end: over TLS with close_notify, as any server closing would.
  if (answer->fault == Fault::close) co_return Result<void>{};
  const bool partial = answer->fault == Fault::partial;
  if (partial) keep_alive = false;
  if (answer->stream && !bodyless && !head_request && !partial) {
    // Served from run(): the awaits of a stream would weigh on every request's frame here.
    lasting_.emplace(Lasting{std::move(*answer), http10, keep_alive, own_connection_header});
    co_return Result<void>{};
  }
  if (!head_request) answer->length.reset();
  build_head(*answer, !bodyless, http10, keep_alive, own_connection_header);
  std::string_view body = bodyless || head_request ? std::string_view{} : answer->body_view();
  if (partial) body = body.substr(0, body.size() / 2);
  // A large body that lies in a file goes from there; a small one costs less in one gather write.
  const int file = answer->shared_body ? answer->shared_body->file : -1;
  const auto written =
      file >= 0 && body.size() >= kSendFileFrom && !socket_.is_tls()
          ? co_await send_file(socket_, asio::buffer(head_), file, body.size(), &watchdog_)
          : co_await write(head_, body);
  std::string().swap(head_);  // not kept while the connection waits for its next request
  if (written) co_return write_failed(written);
  close = !keep_alive;
  co_return Result<void>{};
}

asio::awaitable<Result<void>> Http1Connection::send_stream(Response& answer, bool http10,
                                                           bool keep_alive,
                                                           bool own_connection_header,
                                                           bool& close) {
  BodyStream& stream = *answer.stream;
  const std::optional<std::uint64_t> length = stream.length;
  // Without a length, HTTP/1.0 has only the end of the connection to end the body.
  const bool chunked = !length && !http10;
  if (!length && http10) keep_alive = false;
  if (length) answer.length = *length;
  stream.opened(socket_.get_executor());
  build_head(answer, length.has_value(), http10, keep_alive, own_connection_header);
  if (chunked) head_.insert(head_.size() - 2, "transfer-encoding: chunked\r\n");
  std::vector<Header>().swap(answer.headers);  // in head_ now: not held for the stream's life
  // The head goes at once: the client learns of the stream before its first piece.
  if (auto written = co_await write(head_, {}); written) {
    stream.finished(StreamEnd::gone);
    co_return write_failed(written);
  }
  std::uint64_t sent = 0;
  std::string frame;
  std::string().swap(head_);
  if (buffer_.size() == 0) buffer_.release();  // a long stream holds no read buffer
  streaming_ = true;
  struct Streaming {
    bool& flag;
    ~Streaming() { flag = false; }
  } streaming{streaming_};
  for (;;) {
    // Waiting for a piece is no time-out of the client's; its leaving is seen by the read.
    watchdog_.clear();
    in_handler_ = true;
    if (!watching_ && !buffer_.peer_closed && !watch_error_ && buffer_.size() < kMaxReadAhead) {
      start_watch_read();
    }
    BodyPiece piece = co_await stream.next();
    in_handler_ = false;
    const auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
    if (gone_ || cancelled != asio::cancellation_type::none) {  // the client left, or the engine
      stream.finished(StreamEnd::gone);
      co_return Result<void>{};
    }
    if (length) {
      const std::uint64_t room = *length - sent;
      if (piece.bytes.size() > room) piece.bytes.resize(static_cast<std::size_t>(room));
    }
    if (piece.end == BodyPiece::End::done && length && sent + piece.bytes.size() < *length) {
      piece.end = BodyPiece::End::cut;  // short of its length: the client must not take it whole
    }
    frame.clear();
    if (chunked && !piece.bytes.empty()) {
      char digits[24];
      const auto end = std::to_chars(digits, digits + sizeof digits, piece.bytes.size(), 16).ptr;
      frame.append(digits, end);
      frame += "\r\n";
      frame += piece.bytes;
      frame += "\r\n";
    } else {
      frame = std::move(piece.bytes);
    }
    if (chunked && piece.end == BodyPiece::End::done) frame += "0\r\n\r\n";
    sent += chunked ? 0 : frame.size();
    if (auto written = co_await write(frame, {}); written) {
      stream.finished(StreamEnd::gone);
      co_return write_failed(written);
    }
    if (piece.end == BodyPiece::End::cut) {
      error_code ignored;
      socket_.socket().set_option(tcp::socket::linger(true, 0), ignored);
      co_await settle_watch_read(false);
      socket_.close(ignored);
      broken_ = true;
      stream.finished(StreamEnd::cut);
      co_return Result<void>{};
    }
    if (piece.end == BodyPiece::End::done) break;
  }
  stream.finished(StreamEnd::done);
  close = !keep_alive;
  co_return Result<void>{};
}

asio::awaitable<Result<void>> Http1Connection::serve_lasting(bool& close) {
  Lasting lasting = std::move(*lasting_);
  lasting_.reset();
  close = true;
  if (lasting.answer.websocket) co_return co_await take_over(std::move(lasting.answer.websocket));
  co_return co_await send_stream(lasting.answer, lasting.http10, lasting.keep_alive,
                                 lasting.own_connection_header, close);
}

asio::awaitable<Result<void>> Http1Connection::take_over(
    std::shared_ptr<WebSocketSession> session) {
  // The bytes of the watching read belong to the WebSocket now.
  co_await settle_watch_read(false);
  watchdog_.clear();
  watchdog_.watch(nullptr);
  watchdog_.retire();
  std::string received = session->request_head();
  received.append(buffer_.data(), buffer_.size());
  buffer_.consume(buffer_.size());
  gone_ = true;  // nothing of the connection is ours to close any more
  co_await run_websocket(std::move(socket_), std::move(received), std::move(session));
  co_return Result<void>{};
}

void Http1Connection::skip_empty_lines() {
  // A client may send a stray CRLF after a body; it is not a request.
  std::size_t n = 0;
  const auto bytes = buffer_.view();
  while (n < bytes.size() && (bytes[n] == '\r' || bytes[n] == '\n')) ++n;
  buffer_.consume(n);
}

void Http1Connection::watch_peer() {
  if (in_handler_ && !watching_ && !buffer_.peer_closed && !watch_error_) start_watch_read();
}

void Http1Connection::start_watch_read() {
  // A stream's client seldom says anything: its read needs no large buffer, and 10,000 of them
  // hold 5 MiB instead of 160.
  if (streaming_) {
    watch_bytes_ = first_bytes_.data();
    watch_size_ = first_bytes_.size();
  } else {
    if (!spare_) spare_.reset(new char[kReadSize]);
    watch_bytes_ = spare_.get();
    watch_size_ = kReadSize;
  }
  watching_ = true;
  // Bound to no cancellation slot: only the socket's cancel() (a time-out) or its end stops it,
  // and settle_watch_read() waits for its completion before the connection goes.
  socket_.async_read_some(asio::buffer(watch_bytes_, watch_size_),
                          [this](const error_code& ec, std::size_t n) { on_watch_read(ec, n); });
}

void Http1Connection::on_watch_read(const error_code& ec, std::size_t n) {
  watching_ = false;
  if (n > 0) {
    std::memcpy(buffer_.prepare(n).data(), watch_bytes_, n);
    buffer_.commit(n);
  }
  if (ec == asio::error::eof) {
    buffer_.peer_closed = true;
  } else if (ec) {
    watch_error_ = ec;
  }
  if (in_handler_ && ec && ec != asio::error::operation_aborted) {
    gone_ = true;
    cancel_.emit(asio::cancellation_type::terminal);
  } else if (in_handler_ && !ec && buffer_.size() < kMaxReadAhead) {
    start_watch_read();
  }
  read_done_.cancel();
}

asio::awaitable<void> Http1Connection::settle_watch_read(bool keep) {
  bool cancelled = false;
  while (watching_) {
    if (!keep && !cancelled) {
      error_code ignored;
      socket_.socket().cancel(ignored);
      cancelled = true;
    }
    read_done_.expires_at(asio::steady_timer::time_point::max());
    co_await read_done_.async_wait(asio::as_tuple(asio::use_awaitable));
    // Woken without the read's end: this task was cancelled, so the read is cancelled too.
    if (watching_) keep = false;
  }
}

asio::awaitable<error_code> Http1Connection::read_more(bool between_requests) {
  if (watching_) {
    // The read started during the last handler is still out: its bytes come from there.
    const std::size_t before = buffer_.size();
    co_await settle_watch_read(true);
    if (buffer_.size() > before) co_return error_code{};
  }
  if (watch_error_) co_return std::exchange(watch_error_, {});
  if (buffer_.peer_closed) co_return asio::error::eof;
  // The time ran out while the last read was completing, too late for its cancel: a client
  // that dribbled its head would otherwise wait here for ever.
  if (watchdog_.expired() != Waiting::nothing) co_return asio::error::operation_aborted;
  if (between_requests && buffer_.size() == 0) {
    // An idle keep-alive connection holds no read buffer: the first bytes of its next request
    // come into a small one of its own. (Waiting for readiness instead would cost a system call
    // to re-arm the descriptor at every request.)
    buffer_.release();
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(first_bytes_),
                                                    asio::as_tuple(asio::use_awaitable));
    if (n > 0) {
      std::memcpy(buffer_.prepare(n).data(), first_bytes_.data(), n);
      buffer_.commit(n);
    }
    if (ec == asio::error::eof) buffer_.peer_closed = true;
    co_return ec;
  }
  auto [ec, n] = co_await socket_.async_read_some(buffer_.prepare(kReadSize),
                                                  asio::as_tuple(asio::use_awaitable));
  buffer_.commit(n);
  if (ec == asio::error::eof) buffer_.peer_closed = true;
  co_return ec;
}

asio::awaitable<Result<void>> Http1Connection::reject_refused(const beast::error_code& ec,
                                                              std::string_view what) {
  if (ec == bhttp::error::header_limit) {
    co_return co_await reject(431, "request head larger than 8192 bytes");
  }
  if (ec == bhttp::error::body_limit) {
    const std::string text = body_limit_text(body_limit_);
    co_return co_await reject(413, text, text);
  }
  if (parser_ && !parser_->refusal.empty()) {
    co_return co_await reject(400, std::string(what) + std::string(parser_->refusal));
  }
  co_return co_await reject(400, std::string(what) + ec.message());
}

asio::awaitable<Result<void>> Http1Connection::reject(unsigned status, std::string message,
                                                      std::string_view text) {
  static const std::vector<Header> none;
  Response answer{status, refusal_headers(refusal_, parser_ ? parser_->request.headers : none), {}};
  if (!text.empty()) {
    answer.headers.emplace_back("content-type", "text/plain; charset=utf-8");
    answer.body = std::string(text);
  }
  build_head(answer, true, false, false, false);
  // Best effort: the peer hears why before the connection closes.
  if (co_await write(head_, answer.body)) broken_ = true;
  refused_ = true;
  co_return make_error(std::move(message));
}

void Http1Connection::build_head(const Response& response, bool send_length, bool http10,
                                 bool keep_alive, bool own_connection_header) {
  head_.clear();
  head_.reserve(1024);
  head_ += "HTTP/1.1 ";
  append_number(head_, response.status);
  head_ += ' ';
  head_ += reason_phrase(response.status);
  head_ += "\r\n";
  for (const auto& [name, value] : response.headers) {
    if (is_framing_header(name)) continue;
    head_ += name;
    head_ += ": ";
    head_ += value;
    head_ += "\r\n";
  }
  if (send_length) {
    head_ += "content-length: ";
    append_number(head_, response.length ? *response.length : response.body_view().size());
    head_ += "\r\n";
  }
  if (!own_connection_header) {
    if (http10 && keep_alive) head_ += "connection: keep-alive\r\n";
    if (!http10 && !keep_alive) head_ += "connection: close\r\n";
  }
  head_ += "\r\n";
}

}  // namespace

void handler_waits() {
  if (Http1Connection* connection = std::exchange(t_waiting_handler, nullptr)) {
    connection->watch_peer();
  }
}

asio::awaitable<Result<void>> serve_http1(Transport socket, ReadBuffer buffer, Handler handler,
                                          RefusalHeaders refusal, BodyLimit body_limit,
                                          Watchdog& watchdog) {
  auto executor = socket.get_executor();
  Http1Connection connection(std::move(socket), std::move(buffer), std::move(handler),
                             std::move(refusal), std::move(body_limit), watchdog);
  // Our owner's cancellation is passed on to the connection's task.
  auto owner = (co_await asio::this_coro::cancellation_state).slot();
  if (owner.is_connected()) {
    owner.assign([&connection](asio::cancellation_type type) { connection.cancel(type); });
  }
  auto result = co_await asio::co_spawn(
      executor, connection.run(),
      asio::bind_cancellation_slot(connection.task_slot(), asio::use_awaitable));
  if (owner.is_connected()) owner.clear();
  co_return result;
}

}  // namespace respondo::http
