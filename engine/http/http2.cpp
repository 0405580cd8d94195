// HTTP/2 over cleartext TCP with prior knowledge, driven by an nghttp2 server session.
//
// Every use of the session runs on one strand per connection: the reader that feeds received
// bytes to nghttp2, the writer that sends what nghttp2 produces, and the request handlers, one
// task per stream. A handler that waits (a delay, a timer) lets the others go on, so the streams
// of a connection proceed concurrently; only their CPU work takes turns, as it would in any
// event-loop server. Running them on the connection's strand spares every request two
// cross-thread hand-overs, which cost more than a typical handler's work.
//
// Settings: nghttp2's defaults, plus SETTINGS_MAX_CONCURRENT_STREAMS = 100 (nghttp2 announces
// no limit of its own). A stream beyond it is refused (REFUSED_STREAM) and the others go on:
// nghttp2 would end the whole connection once the peer has acknowledged the setting, so the
// acknowledgement is kept from it (the setting is the only one we change).
// Limits of ours, so that no peer can make memory grow without bound:
// - a request body of at most the BodyLimit per stream (as over HTTP/1.1), else 413 with the
//   limit's text, told to the RefusalReport;
// - request header fields of at most 64 KiB per stream (counted as HPACK does: name, value and
//   32 bytes each), else the connection ends with GOAWAY ENHANCE_YOUR_CALM: decoding block after
//   block of them is work without end;
// - at most 100 handlers running per connection, else the stream is refused (REFUSED_STREAM);
// - while more than 2 MiB of answers wait for the peer's window (or its socket), no new
//   request goes to a handler: it waits until the peer has taken enough.
// A request on a stream lower than one already opened ends the connection (PROTOCOL_ERROR);
// nghttp2 would drop it silently and its client would wait for ever.
//
// Time-outs (ServeOptions), kept by one timer per connection: with no stream open for `idle`,
// GOAWAY and the end; requests whose bytes stop coming for `body` (head or body), or answers
// the peer takes nothing of for `send` (its window shut, or its socket unread), end the
// connection with an error. When the process runs out of descriptors, the connections that have
// waited longest with no stream open get GOAWAY and end first (IdleConnections).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <limits>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nghttp2/nghttp2.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "engine/http/connection.hpp"
#include "engine/http/streams.hpp"

namespace respondo::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
// Over the loop's own executor, not an any_io_executor: small enough for the any_io_executors
// that Asio makes of it (co_spawn, timers) to hold it in place. A larger one lives on the heap
// behind Asio's own count, whose release ThreadSanitizer reports as a race when the last two
// copies go on two threads: it does not see the fence that orders the delete.
using Strand = asio::strand<asio::io_context::executor_type>;
static_assert(sizeof(Strand) <= sizeof(std::shared_ptr<void>) + sizeof(void*));
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint32_t kMaxConcurrentStreams = 100;
constexpr std::size_t kMaxHeaderBytes = 64 * 1024;
constexpr std::size_t kMaxHandlers = 100;
constexpr std::size_t kMaxUnsent = 2 * 1024 * 1024;
constexpr std::size_t kReadSize = 16 * 1024;
// Bytes gathered for one socket write. Body pieces are referenced, not copied, so a batch costs
// only the frames nghttp2 writes itself; the segment bound keeps one batch within one sendmsg
// (Asio passes at most 64 buffers).
constexpr std::size_t kWriteBatch = 256 * 1024;
constexpr std::size_t kMaxSegments = 60;
// DATA frames with at least this much of a body point into the body; smaller ones are copied,
// which is cheaper than a buffer of their own in the write.
constexpr std::size_t kReferenceAtLeast = 4096;
constexpr std::string_view kClosedEarly = "connection closed before message completed";
// A streamed answer asks for its next piece only while less than this waits for the peer.
constexpr std::size_t kStreamBacklog = 64 * 1024;

// A body produced over time, and what of it nghttp2 has not taken yet.
struct Streamed {
  std::shared_ptr<BodyStream> body;
  std::string pending;
  std::size_t taken = 0;  // of `pending`
  bool eof = false;       // the producer is done
  bool cut = false;       // the producer broke the answer off
  bool deferred = false;  // nghttp2 waits for resume_data
  bool pumping = false;   // the pump runs (or is about to)
  bool reported = false;
  asio::cancellation_signal cancel;  // the pump's wait ends when the stream does

  std::size_t backlog() const { return pending.size() - taken; }
  void report(StreamEnd how) {
    if (!std::exchange(reported, true)) body->finished(how);
  }
  ~Streamed() { report(StreamEnd::gone); }
};

// Follows frame boundaries in the received bytes, so that a peer vanishing in the middle of a
// frame can be told from one that leaves between frames.
class FrameScanner {
 public:
  void feed(const std::uint8_t* data, std::size_t n) {
    seen_ = std::min(kPrefaceSize, seen_ + n);
    while (n > 0) {
      if (skip_ > 0) {
        const std::size_t k = std::min(skip_, n);
        skip_ -= k;
        data += k;
        n -= k;
        continue;
      }
      const std::size_t k = std::min(sizeof header_ - header_size_, n);
      std::memcpy(header_ + header_size_, data, k);
      header_size_ += k;
      data += k;
      n -= k;
      if (header_size_ == sizeof header_) {
        skip_ = std::size_t{header_[0]} << 16 | std::size_t{header_[1]} << 8 | header_[2];
        header_size_ = 0;
      }
    }
  }
  bool at_boundary() const { return skip_ == 0 && header_size_ == 0; }
  // Bytes are of the connection preface (none yet counts, too).
  bool in_preface() const { return seen_ < kPrefaceSize; }
  bool untouched() const { return seen_ == 0; }

 private:
  static constexpr std::size_t kPrefaceSize = 24;
  std::size_t skip_ = kPrefaceSize;  // the connection preface comes first
  std::size_t seen_ = 0;             // of the preface, up to its size
  std::uint8_t header_[9] = {};
  std::size_t header_size_ = 0;
};

struct Stream {
  Request request;
  std::size_t header_bytes = 0;
  bool headers_done = false;  // the request's header block has arrived
  bool complete = false;      // END_STREAM arrived: the request went to a handler
  bool settled = false;       // no handler will answer: refused, too large, or abandoned
  bool answered = false;      // the handler's answer (or its reset) went to nghttp2
  bool head = false;
  Response response;
  std::size_t sent = 0;     // body bytes handed to nghttp2
  bool referenced = false;  // the write batch may point into the response's body
  std::string status_text;
  std::string length_text;
  // Ends the handler's waits when the stream or the connection goes first. The handler's task
  // holds the stream until it completes, as the signal must outlive it.
  asio::cancellation_signal cancel;
  bool running = false;    // a handler works on it
  bool queued = false;     // complete, waiting for the connection's unsent answers to shrink
  std::size_t unsent = 0;  // of the answer's body, not yet handed to nghttp2
  std::shared_ptr<Streamed> streamed;  // a body produced over time
};

bool is_connection_header(std::string_view name) {
  return name == "connection" || name == "keep-alive" || name == "proxy-connection" ||
         name == "upgrade";
}

nghttp2_nv make_nv(std::string_view name, std::string_view value) {
  return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
                    value.size(), NGHTTP2_NV_FLAG_NONE};
}

bool expects_continue(const Request& request) {
  for (const auto& [name, value] : request.headers) {
    if (name == "expect" && equals_lower(value, "100-continue")) return true;
  }
  return false;
}

class Http2Connection : public std::enable_shared_from_this<Http2Connection> {
 public:
  Http2Connection(Transport socket, ReadBuffer buffer, std::shared_ptr<const Handler> handler,
                  RefusalHeaders refusal, BodyLimit body_limit, RefusalReport report, Strand strand,
                  const Timeouts& timeouts, Clock::time_point preface_deadline,
                  std::shared_ptr<IdleConnections> idle)
      : socket_(std::move(socket)),
        buffer_(std::move(buffer)),
        handler_(std::move(handler)),
        refusal_(std::move(refusal)),
        body_limit_(std::move(body_limit)),
        report_(std::move(report)),
        strand_(std::move(strand)),
        ended_(strand_),
        clock_(strand_),
        timeouts_(timeouts),
        preface_deadline_(preface_deadline),
        registry_(std::move(idle)) {
    const auto header =
        preface_deadline_ == Clock::time_point::max() ? std::chrono::seconds(0) : timeouts_.header;
    for (const auto limit : {header, timeouts_.body, timeouts_.idle, timeouts_.send}) {
      if (limit.count() > 0 && (period_.count() == 0 || limit < period_)) period_ = limit;
    }
  }

  ~Http2Connection() {
    if (idle_entry_) registry_->remove(idle_entry_);
    if (session_ != nullptr) nghttp2_session_del(session_);
  }

  // Runs on the strand until the connection ends.
  asio::awaitable<Result<void>> run();

  void on_answer(std::int32_t stream_id, Result<Response> answer);
  // The next piece of a streamed answer came (or it ended).
  void on_piece(std::int32_t stream_id, Streamed& streamed, BodyPiece piece);
  void start_pump(std::int32_t stream_id, const std::shared_ptr<Streamed>& streamed);

 private:
  asio::awaitable<void> read_loop();
  // Feeds what buffer_ holds to nghttp2 and consumes it; false when the session failed.
  bool receive();
  bool feed(const std::uint8_t* data, std::size_t n);
  // Sends what nghttp2 has to send, unless a write is under way (its completion goes on).
  void write_pending();
  void on_read_error(const boost::system::error_code& ec);
  void finish(Result<void> result);
  // The timer: checks the time-outs, then sleeps until the nearest one could run out.
  void arm_clock(Clock::time_point at);
  void on_clock();
  bool owes_answers() const;
  // Tells the registry whether the connection waits for a next request: it has served one and
  // has no stream open and no handler running.
  void update_idle();
  // Asked by the registry when descriptors run out: GOAWAY and the end, if still idle.
  void close_if_idle();
  bool answers_pending() const;
  Stream* find(std::int32_t stream_id);
  void dispatch(std::int32_t stream_id, Stream& stream);
  // Starts the handlers of the requests that the last read completed.
  void start_ready();
  void start_handler(std::int32_t stream_id, Stream& stream);
  // Answer bytes were taken: queued requests may go to their handlers.
  void took_unsent(std::size_t n);
  Result<void> submit(std::int32_t stream_id, Stream& stream, Response response);
  void reset(std::int32_t stream_id, std::uint32_t error_code);
  void erase_stream(std::unordered_map<std::int32_t, std::shared_ptr<Stream>>::iterator it);
  void append_out(const char* data, std::size_t n);
  void append_body(const char* data, std::size_t n);
  bool batch_full() const {
    return batch_bytes_ >= kWriteBatch || segments_.size() + 4 > kMaxSegments;
  }

  static int on_begin_frame(nghttp2_session* session, const nghttp2_frame_hd* hd, void* self);
  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* self);
  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                       std::size_t namelen, const std::uint8_t* value, std::size_t valuelen,
                       std::uint8_t flags, void* self);
  static int on_data_chunk(nghttp2_session*, std::uint8_t flags, std::int32_t stream_id,
                           const std::uint8_t* data, std::size_t len, void* self);
  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* self);
  static int on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* self);
  static int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t error_code,
                             void* self);
  static int on_error(nghttp2_session*, int lib_error_code, const char* msg, std::size_t len,
                      void* self);
  ssize_t read_streamed(std::int32_t stream_id, Stream& stream, std::uint8_t* buf,
                        std::size_t length, std::uint32_t* data_flags);
  static ssize_t read_body(nghttp2_session*, std::int32_t stream_id, std::uint8_t* buf,
                           std::size_t length, std::uint32_t* data_flags,
                           nghttp2_data_source* source, void* self);
  static int send_data(nghttp2_session*, nghttp2_frame* frame, const std::uint8_t* framehd,
                       std::size_t length, nghttp2_data_source* source, void* self);

  Transport socket_;
  ReadBuffer buffer_;
  std::shared_ptr<const Handler> handler_;
  RefusalHeaders refusal_;
  BodyLimit body_limit_;
  RefusalReport report_;
  Strand strand_;
  asio::steady_timer ended_;  // run() waits on it for finish()
  asio::steady_timer clock_;  // for the time-outs
  Timeouts timeouts_;
  Clock::time_point preface_deadline_;  // for the connection preface to be whole
  std::chrono::seconds period_{0};      // the shortest time-out; none: no timer
  Clock::time_point last_read_ = Clock::now();
  Clock::time_point last_close_ = Clock::now();     // a stream ended or the connection began
  Clock::time_point send_progress_ = Clock::now();  // answer bytes last taken or owed since
  bool going_away_ = false;                         // GOAWAY for an idle connection submitted
  std::shared_ptr<IdleConnections> registry_;
  std::shared_ptr<IdleConnections::Entry> idle_entry_;
  bool served_ = false;  // a stream has ended
  bool idle_ = false;    // as the registry knows it
  nghttp2_session* session_ = nullptr;
  std::unordered_map<std::int32_t, std::shared_ptr<Stream>> streams_;
  std::size_t handlers_ = 0;
  std::size_t unsent_ = 0;            // body bytes of answers not yet handed to nghttp2
  std::deque<std::int32_t> waiting_;  // queued streams, in arrival order
  std::vector<std::int32_t> ready_;   // requests completed by the read being handled
  bool resume_posted_ = false;
  FrameScanner frames_;
  // The write batch: what nghttp2 wrote in out_, and the pieces of it in sending order, each
  // either a range of out_ or a slice of a response body.
  struct Segment {
    const char* body;  // nullptr: the range [offset, offset + size) of out_
    std::size_t offset;
    std::size_t size;
  };
  std::string out_;
  std::vector<Segment> segments_;
  std::size_t batch_bytes_ = 0;
  std::vector<asio::const_buffer> iov_;
  // Bodies of streams closed while the batch still points into them; freed with the batch.
  std::vector<std::string> retired_;
  std::vector<SharedBytes> retired_shared_;
  std::string last_error_;      // nghttp2's last words on what went wrong
  Result<void> session_error_;  // what went wrong with the session, if anything
  bool read_eof_ = false;
  // Until the peer acknowledges our SETTINGS, receive() follows frame boundaries to take that
  // acknowledgement out; this many bytes of the current frame (or the preface) are still to come.
  bool settings_acknowledged_ = false;
  std::size_t ack_scan_skip_ = 24;
  std::int32_t highest_stream_ = 0;  // of the requests' HEADERS so far
  bool receiving_ = false;           // inside nghttp2_session_mem_recv, which forbids sending
  bool starting_ = false;            // in start_ready()
  bool writing_ = false;
  bool finished_ = false;
  bool peer_gone_ = false;     // its socket failed or it takes nothing: owed no close_notify
  bool close_notify_ = false;  // run() sends it after finish(), then closes the socket
  Result<void> result_;
};

// Runs on the connection's strand; a handler that does not wait answers at once, and the answer
// leaves with the write that ends the handling of the read.
asio::awaitable<void> run_handler(std::shared_ptr<const Handler> handler,
                                  std::weak_ptr<Http2Connection> connection, std::int32_t stream_id,
                                  Request request) {
  Result<Response> answer = make_error("");
  try {
    answer = co_await (*handler)(std::move(request));
  } catch (const std::exception& e) {
    answer = make_error(e.what());
  } catch (...) {
    answer = make_error("unknown exception");
  }
  if (auto self = connection.lock()) self->on_answer(stream_id, std::move(answer));
}

asio::awaitable<Result<void>> Http2Connection::run() {
  co_await asio::this_coro::throw_if_cancelled(false);

  nghttp2_session_callbacks* callbacks = nullptr;
  if (nghttp2_session_callbacks_new(&callbacks) != 0) co_return make_error("out of memory");
  nghttp2_session_callbacks_set_on_begin_frame_callback(callbacks, &on_begin_frame);
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, &on_header);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &on_data_chunk);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &on_frame_recv);
  nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, &on_frame_send);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &on_stream_close);
  nghttp2_session_callbacks_set_error_callback2(callbacks, &on_error);
  nghttp2_session_callbacks_set_send_data_callback(callbacks, &send_data);
  const int created = nghttp2_session_server_new(&session_, callbacks, this);
  nghttp2_session_callbacks_del(callbacks);
  if (created != 0) co_return make_error(nghttp2_strerror(created));

  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams}};
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));

  if (registry_) {
    idle_entry_ = registry_->add(strand_, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->close_if_idle();
    });
  }
  if (period_.count() > 0) arm_clock(Clock::now() + period_);
  co_await read_loop();
  // Reading is over; what is still owed (answers, GOAWAY) goes out before finish().
  while (!finished_) {
    ended_.expires_at(asio::steady_timer::time_point::max());
    co_await ended_.async_wait(asio::as_tuple(asio::use_awaitable));
    auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
    if (cancelled != asio::cancellation_type::none) finish(Result<void>{});
  }
  if (close_notify_) {
    co_await socket_.close_notify();
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }
  co_return result_;
}

asio::awaitable<void> Http2Connection::read_loop() {
  co_await asio::this_coro::throw_if_cancelled(false);
  // The bytes that the protocol detection read, preface included, come first.
  if (buffer_.size() > 0 && !receive()) co_return;
  while (!finished_ && nghttp2_session_want_read(session_)) {
    auto [ec, n] = co_await socket_.async_read_some(buffer_.prepare(kReadSize),
                                                    asio::as_tuple(asio::use_awaitable));
    if (finished_) co_return;
    if (ec) {
      on_read_error(ec);
      co_return;
    }
    if (period_.count() > 0) last_read_ = Clock::now();
    buffer_.commit(n);
    if (!receive()) co_return;
  }
  // nghttp2 wants no more input (GOAWAY): the writer ends the connection once all is sent.
}

bool Http2Connection::receive() {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(buffer_.data());
  const std::size_t size = buffer_.size();
  std::size_t fed = 0;  // bytes before this went to nghttp2
  std::size_t at = size;
  bool ok = true;
  if (!settings_acknowledged_) {
    at = 0;
    while (at < size) {
      if (ack_scan_skip_ > 0) {
        const std::size_t k = std::min(ack_scan_skip_, size - at);
        ack_scan_skip_ -= k;
        at += k;
        continue;
      }
      if (size - at < 9) break;  // the rest of this frame header stays in the buffer
      const std::uint8_t* head = bytes + at;
      const std::size_t length = std::size_t{head[0]} << 16 | std::size_t{head[1]} << 8 | head[2];
      at += 9;
      if (head[3] == NGHTTP2_SETTINGS && (head[4] & NGHTTP2_FLAG_ACK) && length == 0) {
        ok = feed(bytes + fed, at - 9 - fed);
        fed = at;
        at = size;
        settings_acknowledged_ = true;
        break;
      }
      ack_scan_skip_ = length;
    }
  }
  if (ok) ok = feed(bytes + fed, at - fed);
  buffer_.consume(at);
  if (ok) start_ready();
  if (ok) write_pending();
  return ok;
}

bool Http2Connection::feed(const std::uint8_t* data, std::size_t n) {
  if (n == 0) return true;
  frames_.feed(data, n);
  receiving_ = true;
  const auto used = nghttp2_session_mem_recv(session_, data, n);
  receiving_ = false;
  if (used < 0) {
    finish(make_error(std::string("HTTP/2 session failed: ") +
                      nghttp2_strerror(static_cast<int>(used))));
    return false;
  }
  return true;
}

void Http2Connection::on_read_error(const boost::system::error_code& ec) {
  if (ec == asio::error::operation_aborted) return finish(Result<void>{});
  if (ec != asio::error::eof) {
    peer_gone_ = true;
    return finish(make_error(ec.message()));
  }
  // A client that leaves before it has said anything (a spare connection of a pool) just goes,
  // as over HTTP/1.1.
  if (frames_.untouched() && buffer_.size() == 0) return finish(Result<void>{});
  if (frames_.in_preface()) {
    return finish(make_error("connection closed in the middle of the HTTP/2 connection preface"));
  }
  if (!frames_.at_boundary() || buffer_.size() > 0) {
    return finish(make_error("connection closed in the middle of an HTTP/2 frame"));
  }
  // The peer left between frames: requests it had not finished sending are lost, the handlers
  // of the others stop waiting; answers already made still go out as far as they can.
  bool lost_body = false;
  for (auto it = streams_.begin(); it != streams_.end();) {
    Stream& stream = *it->second;
    if (stream.queued) {
      erase_stream(it++);  // nobody is left to read its answer
      continue;
    }
    if (stream.complete) {
      // Nobody is left to read the answer: its handler stops waiting.
      if (stream.running) stream.cancel.emit(asio::cancellation_type::terminal);
      ++it;
      continue;
    }
    if (stream.headers_done && !stream.settled) {
      report_body_failure(kClosedEarly);
      lost_body = true;
    }
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, it->first, NGHTTP2_CANCEL);
    erase_stream(it++);
  }
  read_eof_ = true;
  if (lost_body && session_error_) session_error_ = make_error(std::string(kClosedEarly));
  // The writer sends what flow control still allows and ends the connection once nothing
  // more can go out and no handler is still running.
  write_pending();
}

void Http2Connection::write_pending() {
  // Answers of handlers started together leave in one write.
  if (writing_ || receiving_ || starting_ || finished_) return;
  for (;;) {
    // The last batch is written: nothing points into out_ or the retired bodies any more.
    out_.clear();
    segments_.clear();
    retired_.clear();
    retired_shared_.clear();
    batch_bytes_ = 0;
    while (!batch_full()) {
      const std::uint8_t* data = nullptr;
      const auto n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) {
        return finish(make_error(std::string("HTTP/2 session failed: ") +
                                 nghttp2_strerror(static_cast<int>(n))));
      }
      // Nothing more, or send_data has filled the batch (DATA frames for it are handled within
      // the call, as many as flow control allows unless it pauses).
      if (n == 0) break;
      append_out(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
    if (batch_bytes_ == 0) {
      // Everything is sent. The session is over once nghttp2 wants neither to read nor to
      // write (GOAWAY exchanged, no streams left), or the peer is gone, no handler is still
      // running and flow control lets nothing more out (the peer can no longer open it).
      const bool done =
          !nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_);
      if (done || (read_eof_ && !answers_pending())) finish(session_error_);
      return;
    }
    iov_.clear();
    for (const Segment& segment : segments_) {
      iov_.emplace_back(segment.body ? segment.body : out_.data() + segment.offset, segment.size);
    }
    // Straight into the socket when it takes it all (see write_all), else wait for room.
    boost::system::error_code ec;
    std::size_t written = socket_.write_some(iov_, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      ec = {};
      written = 0;
    }
    if (ec) {
      peer_gone_ = true;
      return finish(make_error(ec.message()));
    }
    if (written == batch_bytes_) continue;
    auto rest = iov_.begin();
    while (written >= rest->size()) written -= (rest++)->size();
    *rest += written;
    iov_.erase(iov_.begin(), rest);
    writing_ = true;
    asio::async_write(
        socket_, iov_,
        asio::bind_executor(strand_, [self = shared_from_this()](
                                         const boost::system::error_code& ec, std::size_t) {
          self->writing_ = false;
          if (self->finished_) return;
          if (ec) {
            self->peer_gone_ = true;
            return self->finish(ec == asio::error::operation_aborted ? Result<void>{}
                                                                     : make_error(ec.message()));
          }
          self->write_pending();
        }));
    return;
  }
}

void Http2Connection::append_out(const char* data, std::size_t n) {
  if (segments_.empty() || segments_.back().body != nullptr) {
    segments_.push_back({nullptr, out_.size(), 0});
  }
  out_.append(data, n);
  segments_.back().size += n;
  batch_bytes_ += n;
}

void Http2Connection::append_body(const char* data, std::size_t n) {
  segments_.push_back({data, 0, n});
  batch_bytes_ += n;
}

void Http2Connection::finish(Result<void> result) {
  if (finished_) return;
  finished_ = true;
  const std::string cause = result ? std::string(kClosedEarly) : result.error();
  for (auto& [id, stream] : streams_) {
    if (stream->headers_done && !stream->complete && !stream->settled) report_body_failure(cause);
    stream->settled = true;
    if (stream->running) stream->cancel.emit(asio::cancellation_type::terminal);
    if (stream->streamed && stream->streamed->pumping) {
      stream->streamed->cancel.emit(asio::cancellation_type::terminal);
    }
  }
  result_ = std::move(result);
  if (idle_entry_) {
    registry_->remove(idle_entry_);
    idle_entry_.reset();
  }
  boost::system::error_code ignored;
  // Over TLS the end follows our close_notify, unless a write is cut short here (the alert
  // would land inside its record): the read is stopped and run() sends the alert.
  close_notify_ = socket_.is_tls() && !peer_gone_ && !writing_;
  if (close_notify_) {
    socket_.socket().cancel(ignored);
  } else {
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }
  ended_.cancel();
  clock_.cancel();
}

void Http2Connection::update_idle() {
  if (!idle_entry_) return;
  const bool idle = served_ && streams_.empty() && handlers_ == 0 && !going_away_;
  if (idle == idle_) return;
  idle_ = idle;
  idle_entry_->idle_since.store(idle ? Clock::now().time_since_epoch().count() | 1 : 0,
                                std::memory_order_relaxed);
}

void Http2Connection::close_if_idle() {
  if (finished_ || going_away_ || !streams_.empty() || handlers_ != 0) return;
  going_away_ = true;
  update_idle();
  nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR);
  write_pending();
}

bool Http2Connection::owes_answers() const {
  if (writing_) return true;
  for (const auto& [id, stream] : streams_) {
    if (stream->answered && (!stream->streamed || stream->streamed->backlog() > 0)) return true;
  }
  return false;
}

void Http2Connection::arm_clock(Clock::time_point at) {
  clock_.expires_at(at);
  clock_.async_wait(asio::bind_executor(
      strand_, [self = shared_from_this()](const boost::system::error_code& ec) {
        if (!ec) self->on_clock();
      }));
}

void Http2Connection::on_clock() {
  if (finished_) return;
  const auto now = Clock::now();
  // A wait that begins after this check ends no sooner than a period from now.
  auto next = now + period_;
  const auto ran_out = [&](std::chrono::seconds limit, Clock::time_point since) {
    if (limit.count() == 0) return false;
    if (now >= since + limit) return true;
    next = std::min(next, since + limit);
    return false;
  };
  if (going_away_) {
    // The GOAWAY could not be sent in a whole period: the peer reads nothing.
    peer_gone_ = true;
    return finish(Result<void>{});
  }
  if (frames_.in_preface() && preface_deadline_ != Clock::time_point::max()) {
    // As a request head over HTTP/1.1: a client that said nothing just goes.
    if (now >= preface_deadline_) {
      return finish(frames_.untouched()
                        ? Result<void>{}
                        : make_error(timeout_message(Waiting::head, timeouts_.header)));
    }
    next = std::min(next, preface_deadline_);
  }
  if (streams_.empty() && handlers_ == 0) {
    if (ran_out(timeouts_.idle, std::max(last_read_, last_close_))) {
      going_away_ = true;
      nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR);
      write_pending();
      if (finished_) return;
    }
  } else {
    const bool receiving = std::any_of(streams_.begin(), streams_.end(), [](const auto& entry) {
      return !entry.second->complete && !entry.second->settled;
    });
    if (receiving && ran_out(timeouts_.body, last_read_)) {
      return finish(make_error(timeout_message(Waiting::body, timeouts_.body)));
    }
    if (owes_answers() && ran_out(timeouts_.send, send_progress_)) {
      peer_gone_ = true;
      return finish(make_error(timeout_message(Waiting::send, timeouts_.send)));
    }
  }
  arm_clock(next);
}

bool Http2Connection::answers_pending() const {
  for (const auto& [id, stream] : streams_) {
    if (stream->complete && !stream->answered) return true;
  }
  return false;
}

Stream* Http2Connection::find(std::int32_t stream_id) {
  const auto it = streams_.find(stream_id);
  return it == streams_.end() ? nullptr : it->second.get();
}

void Http2Connection::dispatch(std::int32_t stream_id, Stream& stream) {
  if (stream.complete || stream.settled) return;
  stream.complete = true;
  // Its handler starts once nghttp2 has handled the whole read: a stream that the same read
  // resets never runs, and no answer is made only to be held until the read ends.
  ready_.push_back(stream_id);
}

void Http2Connection::start_ready() {
  starting_ = true;
  for (const std::int32_t id : ready_) {
    if (finished_) break;
    Stream* stream = find(id);
    if (stream == nullptr || stream->settled) continue;  // reset in the same read
    if (unsent_ > kMaxUnsent) {
      stream->queued = true;
      waiting_.push_back(id);
      continue;
    }
    start_handler(id, *stream);
  }
  ready_.clear();
  starting_ = false;
}

void Http2Connection::took_unsent(std::size_t n) {
  unsent_ -= n;
  if (waiting_.empty() || unsent_ > kMaxUnsent || resume_posted_) return;
  // Later, on the strand: this runs inside nghttp2's calls, where no handler may start.
  resume_posted_ = true;
  asio::post(strand_, [self = shared_from_this()] {
    self->resume_posted_ = false;
    if (self->finished_) return;
    while (!self->waiting_.empty() && self->unsent_ <= kMaxUnsent) {
      const std::int32_t id = self->waiting_.front();
      self->waiting_.pop_front();
      Stream* stream = self->find(id);
      if (stream == nullptr || !stream->queued) continue;  // reset meanwhile
      stream->queued = false;
      self->start_handler(id, *stream);
    }
    self->write_pending();
  });
}

void Http2Connection::start_handler(std::int32_t stream_id, Stream& stream) {
  if (handlers_ >= kMaxHandlers) {
    stream.settled = true;
    reset(stream_id, NGHTTP2_REFUSED_STREAM);
    return;
  }
  ++handlers_;
  stream.head = stream.request.method == "HEAD";
  stream.running = true;
  asio::co_spawn(strand_,
                 run_handler(handler_, weak_from_this(), stream_id, std::move(stream.request)),
                 asio::bind_cancellation_slot(stream.cancel.slot(),
                                              [held = streams_[stream_id]](std::exception_ptr) {}));
}

void Http2Connection::on_answer(std::int32_t stream_id, Result<Response> answer) {
  --handlers_;
  if (finished_) return;
  Stream* stream = find(stream_id);
  if (stream == nullptr) {  // the peer reset the stream meanwhile
    update_idle();
    return;
  }
  stream->running = false;
  if (period_.count() > 0 && !owes_answers()) send_progress_ = Clock::now();
  stream->answered = true;
  if (answer && answer->fault == Fault::reset) {
    reset(stream_id, NGHTTP2_INTERNAL_ERROR);
  } else if (answer && answer->fault == Fault::close) {
    // Streams before this one are still answered; this one and any after it are not.
    nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, std::max(0, stream_id - 2), NGHTTP2_NO_ERROR,
                          nullptr, 0);
  } else if (!answer) {
    reset(stream_id, NGHTTP2_INTERNAL_ERROR);
  } else if (!submit(stream_id, *stream, std::move(*answer))) {
    reset(stream_id, NGHTTP2_INTERNAL_ERROR);
  } else if (stream->streamed) {
    stream->streamed->body->opened(strand_);  // before write_pending sends the head
    start_pump(stream_id, stream->streamed);
  }
  write_pending();
}

// Asks the producer for one piece, on the strand; the stream's end cancels the wait.
asio::awaitable<void> pump_piece(std::weak_ptr<Http2Connection> connection, std::int32_t stream_id,
                                 std::shared_ptr<Streamed> streamed) {
  co_await asio::this_coro::throw_if_cancelled(false);
  BodyPiece piece;
  try {
    piece = co_await streamed->body->next();
  } catch (...) {
    piece.end = BodyPiece::End::cut;
  }
  streamed->pumping = false;
  auto self = connection.lock();
  if (!self) co_return;
  self->on_piece(stream_id, *streamed, std::move(piece));
}

void Http2Connection::start_pump(std::int32_t stream_id,
                                 const std::shared_ptr<Streamed>& streamed) {
  if (streamed->pumping || streamed->eof || streamed->cut || finished_) return;
  streamed->pumping = true;
  // Posted: this may run inside nghttp2's calls, and a producer may have its piece at once.
  asio::post(strand_, [weak = weak_from_this(), stream_id, streamed] {
    auto self = weak.lock();
    Stream* stream = self ? self->find(stream_id) : nullptr;
    if (!self || self->finished_ || !stream || stream->streamed != streamed) {
      streamed->pumping = false;  // the stream ended before its pump began
      return;
    }
    // The completion holds the signal's owner: the slot is let go only after it.
    asio::co_spawn(self->strand_, pump_piece(weak, stream_id, streamed),
                   asio::bind_cancellation_slot(streamed->cancel.slot(),
                                                [held = streamed](std::exception_ptr) {}));
  });
}

void Http2Connection::on_piece(std::int32_t stream_id, Streamed& streamed, BodyPiece piece) {
  if (finished_) return;
  Stream* stream = find(stream_id);
  if (stream == nullptr || stream->streamed.get() != &streamed) return;  // reset meanwhile
  if (period_.count() > 0 && !owes_answers()) send_progress_ = Clock::now();
  // What nghttp2 took goes, so that a stream that never drains whole does not grow.
  if (streamed.taken > 0) {
    streamed.pending.erase(0, streamed.taken);
    streamed.taken = 0;
  }
  streamed.pending += piece.bytes;
  if (piece.end == BodyPiece::End::done) streamed.eof = true;
  if (piece.end == BodyPiece::End::cut) streamed.cut = true;
  if (streamed.deferred) {
    streamed.deferred = false;
    nghttp2_session_resume_data(session_, stream_id);
  }
  if (streamed.backlog() < kStreamBacklog) start_pump(stream_id, stream->streamed);
  write_pending();
}

Result<void> Http2Connection::submit(std::int32_t stream_id, Stream& stream, Response response) {
  if (auto checked = check_response(response); !checked) return checked;
  stream.response = std::move(response);
  Response& answer = stream.response;
  stream.status_text = std::to_string(answer.status);

  std::vector<nghttp2_nv> fields;
  fields.reserve(answer.headers.size() + 2);
  fields.push_back(make_nv(":status", stream.status_text));
  for (auto& [name, value] : answer.headers) {
    // HTTP/2 field names are lower case; peers reset streams that carry others.
    for (char& c : name) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (is_framing_header(name) || is_connection_header(name)) continue;
    fields.push_back(make_nv(name, value));
  }
  const bool bodyless = status_forbids_body(answer.status);
  const bool streamed = answer.stream && !bodyless && !stream.head;
  if (streamed) {
    stream.streamed = std::make_shared<Streamed>();
    stream.streamed->body = std::move(answer.stream);
    if (stream.streamed->body->length) {
      stream.length_text = std::to_string(*stream.streamed->body->length);
      fields.push_back(make_nv("content-length", stream.length_text));
    }
  } else if (!bodyless) {
    stream.length_text =
        std::to_string(stream.head && answer.length ? *answer.length : answer.body_view().size());
    fields.push_back(make_nv("content-length", stream.length_text));
  }
  nghttp2_data_provider provider{};
  provider.source.ptr = &stream;
  provider.read_callback = &read_body;
  const bool partial = answer.fault == Fault::partial;
  // A partial answer always has DATA to break off (read_body resets the stream there).
  const bool with_body =
      streamed || (!bodyless && ((!stream.head && !answer.body_view().empty()) || partial));
  const int rv = nghttp2_submit_response(session_, stream_id, fields.data(), fields.size(),
                                         with_body ? &provider : nullptr);
  if (rv != 0) return make_error(nghttp2_strerror(rv));
  if (partial) {
    nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_NO_ERROR, nullptr, 0);
  }
  if (with_body && !streamed) {
    stream.unsent = answer.body_view().size();
    unsent_ += stream.unsent;
  }
  return {};
}

void Http2Connection::reset(std::int32_t stream_id, std::uint32_t error_code) {
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream_id, error_code);
}

void Http2Connection::erase_stream(
    std::unordered_map<std::int32_t, std::shared_ptr<Stream>>::iterator it) {
  // Moving a string keeps its heap buffer, which is where the batch points.
  if (it->second->referenced) {
    retired_.push_back(std::move(it->second->response.body));
    if (it->second->response.shared_body) {
      retired_shared_.push_back(std::move(it->second->response.shared_body));
    }
  }
  // Nobody waits for the answer any more: its handler stops waiting (the log record stays).
  if (it->second->running) it->second->cancel.emit(asio::cancellation_type::terminal);
  if (it->second->streamed && it->second->streamed->pumping) {
    it->second->streamed->cancel.emit(asio::cancellation_type::terminal);
  }
  const std::size_t unsent = std::exchange(it->second->unsent, 0);
  streams_.erase(it);
  if (unsent > 0) took_unsent(unsent);
  if (period_.count() > 0) last_close_ = send_progress_ = Clock::now();
  served_ = true;
  update_idle();
}

int Http2Connection::on_begin_frame(nghttp2_session* session, const nghttp2_frame_hd* hd,
                                    void* self) {
  // Even and zero stream identifiers are nghttp2's to refuse.
  if (hd->type != NGHTTP2_HEADERS || hd->stream_id % 2 == 0) return 0;
  auto* connection = static_cast<Http2Connection*>(self);
  if (hd->stream_id > connection->highest_stream_) {
    connection->highest_stream_ = hd->stream_id;
    return 0;
  }
  if (nghttp2_session_find_stream(session, hd->stream_id) != nullptr) return 0;  // trailers
  connection->last_error_ = "HEADERS on stream " + std::to_string(hd->stream_id) +
                            " after stream " + std::to_string(connection->highest_stream_);
  nghttp2_session_terminate_session(session, NGHTTP2_PROTOCOL_ERROR);
  return 0;
}

int Http2Connection::on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* self) {
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  auto stream = std::make_shared<Stream>();
  stream->request.version = "HTTP/2.0";
  auto* connection = static_cast<Http2Connection*>(self);
  stream->request.peer = connection->socket_.peer();
  stream->request.tls = connection->socket_.is_tls();
  connection->streams_[frame->hd.stream_id] = std::move(stream);
  connection->update_idle();
  return 0;
}

int Http2Connection::on_header(nghttp2_session* session, const nghttp2_frame* frame,
                               const std::uint8_t* name, std::size_t namelen,
                               const std::uint8_t* value, std::size_t valuelen, std::uint8_t,
                               void* self) {
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  auto* connection = static_cast<Http2Connection*>(self);
  Stream* stream = connection->find(frame->hd.stream_id);
  if (stream == nullptr) return 0;
  stream->header_bytes += namelen + valuelen + 32;
  if (stream->header_bytes > kMaxHeaderBytes) {
    connection->last_error_ =
        "request header fields larger than " + std::to_string(kMaxHeaderBytes) + " bytes";
    nghttp2_session_terminate_session(session, NGHTTP2_ENHANCE_YOUR_CALM);
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  }
  const std::string_view field_name(reinterpret_cast<const char*>(name), namelen);
  const std::string_view field_value(reinterpret_cast<const char*>(value), valuelen);
  if (field_name.starts_with(':')) {
    if (field_name == ":method") stream->request.method = field_value;
    if (field_name == ":path") stream->request.target = field_value;
    if (field_name == ":authority") stream->request.authority = field_value;
    return 0;
  }
  stream->request.headers.emplace_back(field_name, field_value);
  return 0;
}

int Http2Connection::on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t stream_id,
                                   const std::uint8_t* data, std::size_t len, void* self) {
  auto* connection = static_cast<Http2Connection*>(self);
  Stream* stream = connection->find(stream_id);
  if (stream == nullptr || stream->settled || stream->complete) return 0;
  std::string& body = stream->request.body;
  if (body.size() + len > connection->body_limit_.bytes) {
    // Answer at once; the rest of the upload is read and dropped.
    stream->settled = true;
    std::string().swap(body);
    Response too_large{413, refusal_headers(connection->refusal_, stream->request.headers), {}};
    too_large.headers.emplace_back("content-type", "text/plain; charset=utf-8");
    too_large.body = body_limit_text(connection->body_limit_);
    if (connection->report_) connection->report_(stream->request, 413, too_large.body);
    if (!connection->submit(stream_id, *stream, std::move(too_large))) {
      connection->reset(stream_id, NGHTTP2_INTERNAL_ERROR);
    }
    return 0;
  }
  body.append(reinterpret_cast<const char*>(data), len);
  return 0;
}

int Http2Connection::on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* self) {
  auto* connection = static_cast<Http2Connection*>(self);
  switch (frame->hd.type) {
    case NGHTTP2_HEADERS:
    case NGHTTP2_DATA: {
      Stream* stream = connection->find(frame->hd.stream_id);
      if (stream == nullptr) break;
      if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
        stream->headers_done = true;
        if (!(frame->hd.flags & NGHTTP2_FLAG_END_STREAM) && expects_continue(stream->request)) {
          // The client waits for this before it sends the body.
          const nghttp2_nv status = make_nv(":status", "100");
          nghttp2_submit_headers(connection->session_, NGHTTP2_FLAG_NONE, frame->hd.stream_id,
                                 nullptr, &status, 1, nullptr);
        }
      }
      if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) {
        connection->dispatch(frame->hd.stream_id, *stream);
      }
      break;
    }
    case NGHTTP2_GOAWAY:
      if (frame->goaway.error_code != NGHTTP2_NO_ERROR) {
        connection->session_error_ = make_error(std::string("peer sent GOAWAY: ") +
                                                nghttp2_http2_strerror(frame->goaway.error_code));
      }
      break;
    default:
      break;
  }
  return 0;
}

int Http2Connection::on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* self) {
  auto* connection = static_cast<Http2Connection*>(self);
  if (frame->hd.type == NGHTTP2_GOAWAY && frame->goaway.error_code != NGHTTP2_NO_ERROR) {
    std::string cause = std::string("HTTP/2 protocol error (") +
                        nghttp2_http2_strerror(frame->goaway.error_code) + ")";
    if (!connection->last_error_.empty()) cause += ": " + connection->last_error_;
    connection->session_error_ = make_error(std::move(cause));
  }
  return 0;
}

int Http2Connection::on_stream_close(nghttp2_session*, std::int32_t stream_id,
                                     std::uint32_t error_code, void* self) {
  auto* connection = static_cast<Http2Connection*>(self);
  const auto it = connection->streams_.find(stream_id);
  if (it == connection->streams_.end()) return 0;
  const Stream& stream = *it->second;
  if (stream.headers_done && !stream.complete && !stream.settled) {
    report_body_failure(std::string("stream closed before message completed (") +
                        nghttp2_http2_strerror(error_code) + ")");
  }
  connection->erase_stream(it);
  return 0;
}

int Http2Connection::on_error(nghttp2_session*, int, const char* msg, std::size_t len, void* self) {
  static_cast<Http2Connection*>(self)->last_error_.assign(msg, len);
  return 0;
}

ssize_t Http2Connection::read_body(nghttp2_session*, std::int32_t stream_id, std::uint8_t* buf,
                                   std::size_t length, std::uint32_t* data_flags,
                                   nghttp2_data_source* source, void* self) {
  auto* stream = static_cast<Stream*>(source->ptr);
  if (stream->streamed) {
    return static_cast<Http2Connection*>(self)->read_streamed(stream_id, *stream, buf, length,
                                                              data_flags);
  }
  const std::string_view body = stream->response.body_view();
  const bool partial = stream->response.fault == Fault::partial;
  const std::size_t end = partial ? (stream->head ? 0 : body.size() / 2) : body.size();
  // nghttp2 resets the stream with INTERNAL_ERROR.
  if (partial && stream->sent == end) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  const std::size_t n = std::min(length, end - stream->sent);
  if (n >= kReferenceAtLeast) {
    // send_data puts the frame into the batch, pointing at these bytes.
    *data_flags |= NGHTTP2_DATA_FLAG_NO_COPY;
  } else {
    std::memcpy(buf, body.data() + stream->sent, n);
  }
  stream->sent += n;
  stream->unsent -= n;
  static_cast<Http2Connection*>(self)->took_unsent(n);
  if (stream->sent == body.size() && !partial) *data_flags |= NGHTTP2_DATA_FLAG_EOF;
  if (n > 0 && static_cast<Http2Connection*>(self)->period_.count() > 0) {
    static_cast<Http2Connection*>(self)->send_progress_ = Clock::now();
  }
  return static_cast<ssize_t>(n);
}

// Copied: the pieces of a stream are small, and the batch must not point into `pending`, which
// grows while the batch is written.
ssize_t Http2Connection::read_streamed(std::int32_t stream_id, Stream& stream, std::uint8_t* buf,
                                       std::size_t length, std::uint32_t* data_flags) {
  Streamed& streamed = *stream.streamed;
  const std::size_t n = std::min(length, streamed.backlog());
  if (n == 0) {
    if (streamed.cut) {
      streamed.report(StreamEnd::cut);
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // nghttp2 resets with INTERNAL_ERROR
    }
    if (streamed.eof) {
      *data_flags |= NGHTTP2_DATA_FLAG_EOF;
      streamed.report(StreamEnd::done);
      return 0;
    }
    streamed.deferred = true;
    return NGHTTP2_ERR_DEFERRED;
  }
  std::memcpy(buf, streamed.pending.data() + streamed.taken, n);
  streamed.taken += n;
  if (period_.count() > 0) send_progress_ = Clock::now();
  if (streamed.backlog() == 0 && streamed.eof) {
    *data_flags |= NGHTTP2_DATA_FLAG_EOF;
    streamed.report(StreamEnd::done);
  }
  if (streamed.backlog() < kStreamBacklog) start_pump(stream_id, stream.streamed);
  return static_cast<ssize_t>(n);
}

// A DATA frame whose payload read_body left in the body: its header (and padding, never
// asked for but allowed) is copied, the payload referenced. It is the `length` bytes read_body
// handed over last for this stream.
int Http2Connection::send_data(nghttp2_session*, nghttp2_frame* frame, const std::uint8_t* framehd,
                               std::size_t length, nghttp2_data_source* source, void* self) {
  auto* connection = static_cast<Http2Connection*>(self);
  auto* stream = static_cast<Stream*>(source->ptr);
  connection->append_out(reinterpret_cast<const char*>(framehd), 9);
  const std::size_t padding = frame->data.padlen;
  if (padding > 0) {
    const char pad_length = static_cast<char>(padding - 1);
    connection->append_out(&pad_length, 1);
  }
  stream->referenced = true;
  connection->append_body(stream->response.body_view().data() + stream->sent - length, length);
  if (padding > 1) connection->append_out(std::string(padding - 1, '\0').data(), padding - 1);
  return connection->batch_full() ? NGHTTP2_ERR_PAUSE : 0;
}

// The loop beneath the socket's executor and any strands of the caller's around it (connections
// live on io_contexts only).
asio::io_context::executor_type loop_of(const asio::any_io_executor& executor) {
  return static_cast<asio::io_context&>(asio::query(executor, asio::execution::context))
      .get_executor();
}

}  // namespace

asio::awaitable<Result<void>> serve_http2(Transport socket, ReadBuffer buffer, Handler handler,
                                          RefusalHeaders refusal, BodyLimit body_limit,
                                          RefusalReport report, const Timeouts& timeouts,
                                          Clock::time_point preface_deadline,
                                          std::shared_ptr<IdleConnections> idle) {
  // The socket may come bound to a strand of the caller's: build ours on the loop beneath.
  Strand strand = asio::make_strand(loop_of(socket.get_executor()));
  auto connection = std::make_shared<Http2Connection>(
      std::move(socket), std::move(buffer), std::make_shared<const Handler>(std::move(handler)),
      std::move(refusal), std::move(body_limit), std::move(report), strand, timeouts,
      preface_deadline, std::move(idle));
  co_return co_await asio::co_spawn(strand, connection->run(), asio::use_awaitable);
}

}  // namespace respondo::http
