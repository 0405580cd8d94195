// Pieces shared by the HTTP/1.1 and HTTP/2 halves of serve_connection: the read buffer that the
// protocol detection hands over, and the checks a Response passes before it is sent.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/asio/steady_timer.hpp>

#include "engine/http/serve.hpp"
#include "engine/http/transport.hpp"

namespace respondo::http {

// Bytes received but not yet parsed, reused for the whole connection.
class ReadBuffer {
 public:
  explicit ReadBuffer(std::size_t capacity = 16 * 1024);

  const char* data() const { return store_.get() + begin_; }
  std::size_t size() const { return end_ - begin_; }
  std::string_view view() const { return {data(), size()}; }
  void consume(std::size_t n);
  // Free space after the unparsed bytes, at least `n` bytes.
  boost::asio::mutable_buffer prepare(std::size_t n);
  void commit(std::size_t n) { end_ += n; }
  // Lets go of the memory while nothing is unparsed, so that a connection waiting for its next
  // request holds none; prepare() takes it again.
  void release();

  // The peer has closed its side. Nothing may read the socket again: Asio waits for readiness
  // after a read that found the end, and that readiness never comes.
  bool peer_closed = false;

 private:
  std::unique_ptr<char[]> store_;
  std::size_t capacity_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// What a connection waits for, when its time runs out.
enum class Waiting { nothing, head, body, idle, send };

// Why a connection ended after `what` took longer than `limit`.
std::string timeout_message(Waiting what, std::chrono::seconds limit);

struct IdleConnections::Entry {
  boost::asio::any_io_executor executor;
  class Watchdog* watchdog = nullptr;  // used on `executor` only; null once the connection ends
  // Without a watchdog (HTTP/2): closes the connection if it is still idle; run on `executor`.
  std::function<void()> close;
  std::atomic<std::int64_t> idle_since{0};  // steady clock ticks; 0 while busy
  // Steady clock ticks since the connection has waited for (the rest of) a request head; 0
  // while it does not.
  std::atomic<std::int64_t> head_since{0};
  std::size_t index = 0;  // in the list, for removal
};

// The one timer of a connection. The protocol moves the deadline (a store, no timer operation)
// and the timer, each time it fires, acts if the deadline has passed and else sleeps until it,
// but never longer than the shortest time-out: a deadline set meanwhile is at least that far
// away, so it is never missed. Expiry cancels the watched socket's operations; the protocol then
// finds out from expired() why they ended.
class Watchdog {
 public:
  using Clock = std::chrono::steady_clock;

  Watchdog(boost::asio::any_io_executor executor, const ServeOptions& options);
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  const Timeouts& timeouts() const { return timeouts_; }
  const std::shared_ptr<IdleConnections>& idle_connections() const { return registry_; }
  bool enabled() const { return period_.count() > 0; }
  void watch(boost::asio::ip::tcp::socket* socket) { socket_ = socket; }
  void watch(Transport* transport) { socket_ = transport ? &transport->socket() : nullptr; }
  void watch(std::nullptr_t) { socket_ = nullptr; }
  // From now on the connection waits for `what`, for at most `limit` (zero: without limit).
  void expect(Waiting what, std::chrono::seconds limit);
  void clear() { expect(Waiting::nothing, std::chrono::seconds(0)); }
  // The wait that ran out since the last expect(), or nothing.
  Waiting expired() const { return expired_; }
  // When the current wait runs out; the maximum without a limit.
  Clock::time_point deadline() const { return deadline_; }
  // Ends the wait at once (the idle connection is to close).
  void expire(Waiting what);
  // No more waking: the rest of the connection keeps time itself.
  void retire();
  // The connection has ended: run() ends too.
  void stop();

  // The timer's task, started only when enabled(); holds the watchdog until stop().
  static boost::asio::awaitable<void> run(std::shared_ptr<Watchdog> self);

 private:
  boost::asio::steady_timer timer_;
  Timeouts timeouts_;
  std::chrono::seconds period_{0};
  boost::asio::ip::tcp::socket* socket_ = nullptr;
  Clock::time_point deadline_ = Clock::time_point::max();
  Waiting waiting_ = Waiting::nothing;
  Waiting expired_ = Waiting::nothing;
  bool retired_ = false;
  bool stopped_ = false;
  std::shared_ptr<IdleConnections> registry_;
  std::shared_ptr<IdleConnections::Entry> entry_;
};

// The registered reason phrase of a status, empty for unregistered ones.
std::string_view reason_phrase(unsigned status);
// A status the transport can send as the final answer (3 digits, not informational).
bool is_final_status(unsigned status);
// Responses to these carry neither a body nor a content-length.
inline bool status_forbids_body(unsigned status) {
  return status == 204 || status == 304;
}

// `text` equals `lower` when ASCII letters of `text` are taken in lower case.
bool equals_lower(std::string_view text, std::string_view lower);
// Headers the transport writes itself (message framing); a handler's copies are dropped.
bool is_framing_header(std::string_view name);

// Checks status and header syntax so that nothing a handler returns can break the framing of
// the connection (a CR or LF in a value would let it forge a second response).
Result<void> check_response(const Response& response);

// Writes everything; first straight into the non-blocking socket, waiting only when its send
// buffer is full. An asynchronous write that completes at once would be handed to another worker
// thread, which costs more than the write itself. While it waits, the watchdog (if any) allows
// the send time-out from each bit of progress.
boost::asio::awaitable<boost::system::error_code> write_all(Transport& socket,
                                                            boost::asio::const_buffer first,
                                                            boost::asio::const_buffer second = {},
                                                            Watchdog* watchdog = nullptr);

// Writes `head`, then `length` bytes of `file` from its start with sendfile, so that the kernel
// takes them from the file's pages instead of a copy. Cleartext sockets only. Waits and keeps
// time as write_all().
boost::asio::awaitable<boost::system::error_code> send_file(Transport& socket,
                                                            boost::asio::const_buffer head,
                                                            int file, std::size_t length,
                                                            Watchdog* watchdog = nullptr);

// The two protocols, each taking over the socket after detection with the bytes read so far.
boost::asio::awaitable<Result<void>> serve_http1(Transport socket, ReadBuffer buffer,
                                                 Handler handler, RefusalHeaders refusal,
                                                 BodyLimit body_limit, Watchdog& watchdog);
// `idle` (may be null) learns when the HTTP/2 connection has no stream open. The connection
// preface must be whole by `preface_deadline` (the head time-out of the connection's opening).
boost::asio::awaitable<Result<void>> serve_http2(
    Transport socket, ReadBuffer buffer, Handler handler, RefusalHeaders refusal,
    BodyLimit body_limit, RefusalReport report, const Timeouts& timeouts,
    std::chrono::steady_clock::time_point preface_deadline, std::shared_ptr<IdleConnections> idle);

}  // namespace respondo::http
