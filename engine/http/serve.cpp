// Protocol detection: a TLS handshake record starts TLS (when the listener has it), after which
// ALPN chooses; the HTTP/2 connection preface selects HTTP/2, anything else HTTP/1.1.
#include "engine/http/serve.hpp"

#include <sys/sendfile.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "engine/http/connection.hpp"
#include "engine/lib/http_token.hpp"

namespace respondo::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// read_first_bytes() compares what has arrived with these 24 bytes, and serve_detected() picks
// HTTP/2 only when all of them are there.
constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr unsigned char kTlsHandshake = 0x16;  // the content type of a handshake record

// An empty value passes, since all_of over nothing is true.
bool is_valid_value(std::string_view value) {
  return std::all_of(value.begin(), value.end(),
                     [](char c) { return is_field_value_char(static_cast<unsigned char>(c)); });
}

}  // namespace

std::string timeout_message(Waiting what, std::chrono::seconds limit) {
  const std::string seconds = std::to_string(limit.count()) + " s";
  switch (what) {
    case Waiting::head:
      return "no complete request head within " + seconds;
    case Waiting::body:
      return "no request body bytes for " + seconds;
    case Waiting::send:
      return "the client took no answer bytes for " + seconds;
    default:
      return "idle for " + seconds;
  }
}

// With 1048576 bytes and the setting "x" this gives "request body larger than 1048576 bytes (x)";
// with an empty setting the parentheses are left out.
std::string body_limit_text(const BodyLimit& limit) {
  std::string text = "request body larger than " + std::to_string(limit.bytes) + " bytes";
  if (!limit.setting.empty()) text += " (" + limit.setting + ")";
  return text;
}

// Invariant, kept under the mutex: each entry's index is its position in the vector. That lets
// remove() find an entry without a search.
struct IdleConnections::State {
  std::mutex mutex;
  std::vector<std::shared_ptr<Entry>> entries;
};

IdleConnections::IdleConnections() : state_(std::make_unique<State>()) {}
IdleConnections::~IdleConnections() = default;

std::shared_ptr<IdleConnections::Entry> IdleConnections::add(asio::any_io_executor executor,
                                                             std::function<void()> close) {
  auto entry = std::make_shared<Entry>();
  entry->executor = std::move(executor);
  entry->close = std::move(close);
  std::lock_guard lock(state_->mutex);
  entry->index = state_->entries.size();
  state_->entries.push_back(entry);
  return entry;
}

void IdleConnections::remove(const std::shared_ptr<Entry>& entry) {
  std::lock_guard lock(state_->mutex);
  auto& entries = state_->entries;
  const std::size_t index = entry->index;
  // An entry removed twice carries a stale index; the comparison turns the second call into a
  // no-op instead of removing whichever entry took its place.
  if (index >= entries.size() || entries[index] != entry) return;
  // The last entry fills the gap, so the order is not kept: removing A from [A, B, C] leaves [C,
  // B], with C's index now 0. Removing the last entry moves it onto itself, which shared_ptr's
  // move assignment survives.
  entries[index] = std::move(entries.back());
  entries[index]->index = index;
  entries.pop_back();
}

// Candidates are copied out under the lock, then sorted and posted without it. The shared pointers
// keep the entries alive even if their connections remove them meanwhile.
std::size_t IdleConnections::close_oldest(std::size_t count,
                                          std::chrono::steady_clock::duration slow_head) {
  using Clock = std::chrono::steady_clock;
  // The stamps are steady-clock ticks, so a head stamp at or below this value has waited at least
  // slow_head.
  const std::int64_t head_before = (Clock::now() - slow_head).time_since_epoch().count();
  std::vector<std::pair<std::int64_t, std::shared_ptr<Entry>>> idle, slow;
  {
    std::lock_guard lock(state_->mutex);
    for (const auto& entry : state_->entries) {
      const auto since = entry->idle_since.load(std::memory_order_relaxed);
      // Zero means "not waiting for this". An idle connection goes into the idle list only, and
      // one with both stamps at zero is busy and left alone.
      if (since != 0) {
        idle.emplace_back(since, entry);
        continue;
      }
      const auto head = entry->head_since.load(std::memory_order_relaxed);
      if (head != 0 && head <= head_before) slow.emplace_back(head, entry);
    }
  }
  const auto oldest_first = [](auto& list, std::size_t n) {
    // Clamped so that begin() + n stays within the list; only the n oldest need to be in order, as
    // the rest is cut off.
    n = std::min(n, list.size());
    std::partial_sort(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(n), list.end(),
                      [](const auto& a, const auto& b) { return a.first < b.first; });
    list.resize(n);
  };
  oldest_first(idle, count);
  // Idle connections come first. The list was cut to at most count, so the difference cannot wrap:
  // with count 5 and 3 idle, up to 2 slow ones follow.
  oldest_first(slow, count - idle.size());
  for (const auto& candidate : idle) {
    asio::post(candidate.second->executor, [entry = candidate.second] {
      // Still idle now that we are on its thread: it may have started on a request meanwhile.
      if (entry->idle_since.load(std::memory_order_relaxed) == 0) return;
      // An entry has a watchdog when a Watchdog registered it, and a close function when it was
      // added with one. The watchdog pointer is null once that watchdog has retired or gone.
      if (entry->watchdog) {
        entry->watchdog->expire(Waiting::idle);
      } else if (entry->close) {
        entry->close();
      }
    });
  }
  for (const auto& candidate : slow) {
    // The stamp is captured as well as the entry: if the connection has since begun to wait for
    // another head, its stamp differs and it is spared.
    asio::post(candidate.second->executor, [entry = candidate.second, since = candidate.first] {
      // Closed as an idle one is: without an answer, since no request came whole.
      if (entry->head_since.load(std::memory_order_relaxed) != since || !entry->watchdog) return;
      entry->watchdog->expire(Waiting::idle);
    });
  }
  // Counts the connections asked, including those that turn out to be busy again when the posted
  // check runs.
  return idle.size() + slow.size();
}

Watchdog::Watchdog(asio::any_io_executor executor, const ServeOptions& options)
    : timer_(executor), timeouts_(options.timeouts), registry_(options.idle) {
  // The period becomes the shortest limit that is set, and zero limits are skipped: 60, 60, 75 and
  // 60 s give 60 s. run() never sleeps longer than this, so it notices a deadline set while it
  // slept.
  for (const auto limit : {timeouts_.header, timeouts_.body, timeouts_.idle, timeouts_.send}) {
    if (limit.count() > 0 && (period_.count() == 0 || limit < period_)) period_ = limit;
  }
  if (registry_) {
    entry_ = registry_->add(std::move(executor));
    entry_->watchdog = this;
  }
}

Watchdog::~Watchdog() {
  if (entry_) {
    // Cleared before the removal, because a close posted earlier may still hold the entry and
    // would otherwise follow a dangling pointer.
    entry_->watchdog = nullptr;
    registry_->remove(entry_);
  }
}

// Notes what the connection waits for from now on. The timer is not touched, which keeps this
// cheap enough for every read and write; run() picks up the new deadline when it next wakes.
void Watchdog::expect(Waiting what, std::chrono::seconds limit) {
  const bool idle = what == Waiting::idle;
  const bool head = what == Waiting::head;
  const bool timed = limit.count() > 0;
  // The clock is read only when a deadline or a stamp needs it.
  const auto now = timed || head || idle ? Clock::now() : Clock::time_point{};
  // Written only on entering or leaving the idle state, so a repeated idle wait keeps its first
  // stamp and its place among the longest waiting.
  if (entry_ && idle != (waiting_ == Waiting::idle)) {
    // Setting the lowest bit keeps a real stamp from ever being 0, the mark for "not idle", at the
    // cost of one tick at most: 1000 becomes 1001.
    entry_->idle_since.store(idle ? now.time_since_epoch().count() | 1 : 0,
                             std::memory_order_relaxed);
  }
  // A new head's wait starts anew even straight after the last one.
  if (entry_ && (head || waiting_ == Waiting::head)) {
    entry_->head_since.store(head ? now.time_since_epoch().count() | 1 : 0,
                             std::memory_order_relaxed);
  }
  waiting_ = what;
  // Forgets an earlier expiry, so code that needs expired() must ask before it calls expect()
  // again.
  expired_ = Waiting::nothing;
  deadline_ = timed ? now + limit : Clock::time_point::max();
}

// Ends the current wait: the cancel completes the socket's pending operations with
// operation_aborted, and their caller then asks expired() for the reason. It runs from run() at a
// deadline, or from close_oldest() with Waiting::idle.
void Watchdog::expire(Waiting what) {
  expired_ = what;
  // Otherwise run() would find the same deadline passed and expire again at once.
  deadline_ = Clock::time_point::max();
  if (entry_) {
    entry_->idle_since.store(0, std::memory_order_relaxed);
    entry_->head_since.store(0, std::memory_order_relaxed);
  }
  boost::system::error_code ignored;
  if (socket_ != nullptr) socket_->cancel(ignored);
}

void Watchdog::stop() {
  // Set before retire() cancels the timer, so that run() wakes to see it and leaves its loop.
  stopped_ = true;
  retire();
}

// Gives up watching while the object lives on: the timeouts can still be read, and the entry stays
// registered until the destructor, but its zero stamps make close_oldest() pass it over.
void Watchdog::retire() {
  retired_ = true;
  socket_ = nullptr;
  if (entry_) {
    entry_->watchdog = nullptr;
    entry_->idle_since.store(0, std::memory_order_relaxed);
    entry_->head_since.store(0, std::memory_order_relaxed);
  }
  timer_.cancel();
}

// The shared pointer is taken by value, so the coroutine's frame keeps the watchdog alive until
// the loop ends, even after serve_connection() has returned.
asio::awaitable<void> Watchdog::run(std::shared_ptr<Watchdog> self) {
  Watchdog& dog = *self;
  while (!dog.stopped_) {
    if (dog.retired_) {
      // Nothing is left to time, so it sleeps until stop() cancels the timer.
      dog.timer_.expires_at(Clock::time_point::max());
    } else {
      // With a period of 60 s: asleep until 60, a limit of 60 s set at 10 gives deadline 70. The
      // loop wakes at 60, sleeps until min(70, 120) = 70, and expires then.
      dog.timer_.expires_at(std::min(dog.deadline_, Clock::now() + dog.period_));
    }
    // as_tuple hands a cancelled wait back as an error code instead of throwing; the code is
    // ignored, as the checks around the wait decide what to do.
    co_await dog.timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    if (!dog.retired_ && Clock::now() >= dog.deadline_) dog.expire(dog.waiting_);
  }
}

namespace {

// Read buffers of the usual size that connections let go of between requests, kept per thread
// for the next one: a keep-alive connection takes one at every request, and malloc's path for
// blocks of this size costs more than the rest of a small request's reading.
constexpr std::size_t kPooledCapacity = 16 * 1024;
constexpr std::size_t kPooledPerThread = 32;  // 512 KiB at most

struct BufferPool {
  std::vector<std::unique_ptr<char[]>> free;
};
// One list per thread needs no lock. A buffer may be taken on one thread and released on another;
// it then joins the second thread's list.
thread_local BufferPool t_buffers;

std::unique_ptr<char[]> take_buffer(std::size_t capacity) {
  auto& free = t_buffers.free;
  // Only the usual size is pooled, so a buffer that has grown goes back to the allocator. The
  // contents are indeterminate either way; only the range from begin_ to end_ may be read.
  if (capacity == kPooledCapacity && !free.empty()) {
    auto store = std::move(free.back());
    free.pop_back();
    return store;
  }
  return std::unique_ptr<char[]>(new char[capacity]);
}

}  // namespace

ReadBuffer::ReadBuffer(std::size_t capacity) : store_(take_buffer(capacity)), capacity_(capacity) {}

void ReadBuffer::consume(std::size_t n) {
  begin_ += std::min(n, size());
  // An emptied buffer starts again at the front, which gives the next read the full capacity
  // without moving anything.
  if (begin_ == end_) begin_ = end_ = 0;
}

void ReadBuffer::release() {
  // Unread bytes, such as the start of a following request, keep the buffer in place.
  if (size() > 0) return;
  auto& free = t_buffers.free;
  if (store_ && capacity_ == kPooledCapacity && free.size() < kPooledPerThread) {
    free.push_back(std::move(store_));
  }
  // Frees a buffer that was not pooled; after the move above there is nothing left to free. The
  // capacity is kept, so prepare() takes one of the same size later.
  store_.reset();
  begin_ = end_ = 0;
}

// Returns room for at least n bytes, often more, and may move the unread bytes, so views into the
// buffer taken earlier no longer hold.
asio::mutable_buffer ReadBuffer::prepare(std::size_t n) {
  if (!store_) store_ = take_buffer(capacity_);
  if (capacity_ - end_ < n) {
    const std::size_t used = size();
    // With capacity 16384, begin 10000 and end 16000, a request for 1000 finds 384 at the tail.
    // The 6000 unread bytes move to the front and 10384 are free. The ranges may overlap, hence
    // memmove.
    if (used + n <= capacity_) {
      std::memmove(store_.get(), data(), used);
    } else {
      // At least doubled, so that a long input is not copied at every read: 16000 unread bytes and
      // 1000 more need 17000, and the buffer grows to 32768.
      const std::size_t grown = std::max(capacity_ * 2, used + n);
      std::unique_ptr<char[]> bigger(new char[grown]);
      std::memcpy(bigger.get(), data(), used);
      store_ = std::move(bigger);
      capacity_ = grown;
    }
    begin_ = 0;
    end_ = used;
  }
  return asio::buffer(store_.get() + end_, capacity_ - end_);
}

struct Reason {
  unsigned status;
  std::string_view phrase;
};

// Sorted by status, for a binary search.
constexpr Reason reasons[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Payload Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

std::string_view reason_phrase(unsigned status) {
  const auto* found = std::lower_bound(std::begin(reasons), std::end(reasons), status,
                                       [](const Reason& r, unsigned s) { return r.status < s; });
  // lower_bound stops at the first status not below the one asked for, so the match must be
  // checked: 306 lands on 307 and gives an empty phrase.
  return found != std::end(reasons) && found->status == status ? found->phrase : "";
}

namespace {

std::mutex diagnostics_mutex;
Diagnostics installed_diagnostics;

}  // namespace

void set_diagnostics(Diagnostics diagnostics) {
  std::lock_guard lock(diagnostics_mutex);
  installed_diagnostics = std::move(diagnostics);
}

void report_body_failure(std::string_view cause) {
  std::string line = "failed to collect request incoming body: " + std::string(cause);
  Diagnostics diagnostics;
  {
    std::lock_guard lock(diagnostics_mutex);
    // Copied under the lock and called outside it, so that a slow sink holds up no other thread
    // and one that calls set_diagnostics() does not deadlock.
    diagnostics = installed_diagnostics;
  }
  if (diagnostics) {
    diagnostics(line);
  } else {
    line += '\n';
    // The line goes out in a single call, newline included, so that lines from several threads do
    // not mix.
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
}

std::vector<Header> refusal_headers(const RefusalHeaders& custom,
                                    const std::vector<Header>& request_headers) {
  // A custom function replaces the CORS headers altogether; nothing is added to what it returns.
  if (custom) return custom(request_headers);
  std::vector<Header> headers;
  append_cors_headers(headers);
  return headers;
}

void append_cors_headers(std::vector<Header>& headers) {
  headers.emplace_back("access-control-allow-origin", "*");
  headers.emplace_back("access-control-allow-headers", "*");
  headers.emplace_back("access-control-allow-methods", "GET, POST, OPTIONS");
}

bool is_final_status(unsigned status) {
  // The 1xx statuses are interim and cannot end an exchange; 999 is the largest status of three
  // digits.
  return status >= 200 && status <= 999;
}

// Only the first argument is folded, and only A to Z, whatever the locale: the second must already
// be in lower case or nothing matches. Different lengths compare unequal.
bool equals_lower(std::string_view text, std::string_view lower) {
  return std::equal(text.begin(), text.end(), lower.begin(), lower.end(), [](char a, char b) {
    return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
  });
}

bool is_framing_header(std::string_view name) {
  return equals_lower(name, "content-length") || equals_lower(name, "transfer-encoding");
}

// Stops at the first fault and names it, so a handler's malformed answer becomes an error before
// any of it is sent by a caller that checks first.
Result<void> check_response(const Response& response) {
  if (!is_final_status(response.status)) {
    return make_error("invalid response status " + std::to_string(response.status));
  }
  for (const auto& [name, value] : response.headers) {
    if (!is_token(name)) {
      return make_error("invalid response header name \"" + name + "\"");
    }
    if (!is_valid_value(value)) return make_error("invalid value of response header " + name);
  }
  return {};
}

// Tries once without suspending, which is enough for most small answers, and waits only for what
// the socket did not take. It relies on the non-blocking mode set in serve_connection(); the
// watchdog may be null.
asio::awaitable<boost::system::error_code> write_all(Transport& socket, asio::const_buffer first,
                                                     asio::const_buffer second,
                                                     Watchdog* watchdog) {
  const std::size_t total = first.size() + second.size();
  if (total == 0) co_return boost::system::error_code{};
  boost::system::error_code ec;
  std::size_t n = socket.write_some(std::array{first, second}, ec);
  // A full send buffer is no failure here: it counts as zero bytes written, and the loop sends
  // everything.
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    ec = {};
    n = 0;
  }
  if (ec || n == total) co_return ec;
  // The send buffer is full: the rest goes when the peer has taken some.
  for (std::size_t left = total - n;;) {
    // Skips what has gone. With buffers of 100 and 50 bytes and n = 120, the first is used up, the
    // second advances by 20, and 30 are left.
    if (n < first.size()) {
      first += n;
    } else {
      second += n - first.size();
      first = asio::const_buffer{};
    }
    // Set anew before each wait, so the limit is on the time without progress, not on the whole
    // answer. It stays armed on return until the next expect().
    if (watchdog) watchdog->expect(Waiting::send, watchdog->timeouts().send);
    std::tie(ec, n) = co_await socket.async_write_some(std::array{first, second},
                                                       asio::as_tuple(asio::use_awaitable));
    if (ec) co_return ec;
    left -= n;
    if (left == 0) co_return ec;
  }
}

// Writes to the TCP descriptor directly, below any TLS layer, so it is for cleartext connections
// only.
asio::awaitable<boost::system::error_code> send_file(Transport& socket, asio::const_buffer head,
                                                     int file, std::size_t length,
                                                     Watchdog* watchdog) {
  auto& tcp = socket.socket();
  const int fd = tcp.native_handle();
  off_t offset = 0;
  const auto end = static_cast<off_t>(length);
  while (head.size() > 0 || offset < end) {
    ssize_t n = 0;
    if (head.size() > 0) {
      // MSG_MORE: the head leaves with the first bytes of the body, not in a segment of its own.
      n = ::send(fd, head.data(), head.size(), MSG_MORE | MSG_NOSIGNAL);
      // A partial send leaves the rest of the head for the next round; the file is not touched
      // until the head has gone.
      if (n > 0) head += static_cast<std::size_t>(n);
    } else {
      // sendfile advances offset itself and leaves the descriptor's own position alone, so several
      // answers can send from one descriptor at once.
      n = ::sendfile(fd, file, &offset, static_cast<std::size_t>(end - offset));
      // No bytes before the end means that the file is shorter than length. The promised body
      // cannot be completed, and looping on would never finish.
      if (n == 0) co_return boost::system::error_code(EIO, boost::system::system_category());
    }
    if (n >= 0) continue;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      co_return boost::system::error_code(errno, boost::system::system_category());
    }
    if (watchdog) watchdog->expect(Waiting::send, watchdog->timeouts().send);
    auto [ec] =
        co_await tcp.async_wait(tcp::socket::wait_write, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return ec;
  }
  co_return boost::system::error_code{};
}

namespace {

// Reads until the buffer holds the whole preface or can no longer be it: a short HTTP/1.1
// request may be smaller than the preface. A result: the connection ended before that.
asio::awaitable<std::optional<Result<void>>> read_first_bytes(Transport& socket, ReadBuffer& buffer,
                                                              Watchdog& watchdog) {
  // An empty buffer is a prefix too, so at least one read is made. "G" already ends the loop; "P"
  // may still become "PRI" or "POST", so it reads on until the bytes differ.
  while (buffer.size() < kPreface.size() && kPreface.starts_with(buffer.view())) {
    // The time may have run out while the last read was completing, too late for its cancel: a
    // client that dribbles the first bytes would otherwise wait here for ever.
    auto [ec, n] =
        watchdog.expired() != Waiting::nothing
            ? std::tuple{boost::system::error_code(asio::error::operation_aborted), std::size_t{0}}
            : co_await socket.async_read_some(buffer.prepare(kPreface.size()),
                                              asio::as_tuple(asio::use_awaitable));
    // Committed before the error is looked at, so bytes that came with it still count in the
    // checks below.
    buffer.commit(n);
    if (ec == asio::error::operation_aborted) {
      // A client that never said anything just goes; one that began a request hears why.
      if (watchdog.expired() == Waiting::head && buffer.size() > 0) {
        co_return make_error(timeout_message(Waiting::head, watchdog.timeouts().header));
      }
      co_return Result<void>{};
    }
    if (ec == asio::error::eof) {
      // A peer that connects and leaves without a byte is an ordinary end, not an error.
      if (buffer.size() == 0) co_return Result<void>{};
      buffer.peer_closed = true;
      break;  // the protocol reports the incomplete request
    }
    if (ec) co_return make_error(ec.message());
  }
  // No result means that serving goes on, with at least one byte in the buffer.
  co_return std::nullopt;
}

// The handshake over the bytes read so far, which hold at least the start of the ClientHello.
asio::awaitable<Result<void>> handshake(Transport& socket, ReadBuffer& buffer, Watchdog& watchdog,
                                        asio::ssl::context& tls) {
  constexpr std::string_view kClosed = "connection closed during the TLS handshake";
  if (buffer.peer_closed) co_return make_error(std::string(kClosed));
  socket.start_tls(tls);
  watchdog.watch(&socket);  // the TCP socket now lives inside the TLS stream
  auto [ec, used] = co_await socket.async_handshake(asio::buffer(buffer.data(), buffer.size()),
                                                    asio::as_tuple(asio::use_awaitable));
  // Emptied so that the next bytes in it are decrypted ones; leftover handshake bytes would be
  // taken for the start of a request.
  buffer.consume(buffer.size());
  if (ec == asio::error::operation_aborted) {
    // Cancelled for another reason than the head's time, for example by close_oldest(), which
    // expires with Waiting::idle: no error to log.
    if (watchdog.expired() != Waiting::head) co_return Result<void>{};
    co_return make_error("no complete TLS handshake within " +
                         std::to_string(watchdog.timeouts().header.count()) + " s");
  }
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
    co_return make_error(std::string(kClosed));
  }
  if (ec) co_return make_error("TLS handshake failed: " + ec.message());
  co_return Result<void>{};
}

asio::awaitable<Result<void>> serve_detected(Transport socket, Handler handler,
                                             ServeOptions options, Watchdog& watchdog) {
  // The raw pointer stays good because options, which holds the shared one, lives in this
  // coroutine's frame and its tls member is not moved from.
  asio::ssl::context* tls = options.tls.get();
  ReadBuffer buffer;
  // Locals are destroyed before the parameters, so the watchdog lets go of the socket before the
  // socket itself goes, on every way out.
  struct Unwatch {
    Watchdog& watchdog;
    ~Unwatch() { watchdog.watch(nullptr); }
  } unwatch{watchdog};
  watchdog.watch(&socket);
  // One deadline covers the first bytes, the TLS handshake and the bytes after it, since none of
  // those steps calls expect().
  watchdog.expect(Waiting::head, watchdog.timeouts().header);
  if (auto ended = co_await read_first_bytes(socket, buffer, watchdog)) co_return std::move(*ended);

  bool http2 = false;
  // The first byte is there: read_first_bytes() goes on only with a non-empty buffer. Without a
  // TLS context such a connection is treated as HTTP/1.1.
  if (tls != nullptr && static_cast<unsigned char>(buffer.data()[0]) == kTlsHandshake) {
    if (auto shaken = co_await handshake(socket, buffer, watchdog, *tls); !shaken) {
      co_return shaken;
    }
    const std::string_view protocol = socket.alpn_protocol();
    if (protocol.empty()) {
      // No ALPN: HTTP/1.1, or HTTP/2 with prior knowledge, as on cleartext.
      if (auto ended = co_await read_first_bytes(socket, buffer, watchdog)) {
        // Left quietly or timed out: the end is orderly. A failed read: the peer is gone.
        if (*ended || watchdog.expired() == Waiting::head) co_await socket.close_notify();
        co_return std::move(*ended);
      }
      http2 = buffer.view().starts_with(kPreface);
    } else {
      // The client agreed to HTTP/2 during the handshake, so its preface need not have arrived
      // yet.
      http2 = protocol == "h2";
    }
  } else {
    http2 = buffer.view().starts_with(kPreface);
  }
  try {
    if (http2) {
      // The preface has the rest of the head's time (none left if it ran out just now).
      const auto preface_deadline =
          watchdog.expired() == Waiting::head ? Watchdog::Clock::now() : watchdog.deadline();
      // Retired before the socket is moved away, which drops the pointer to it. The deadline is
      // worked out first because expire() sets it to the maximum, which would otherwise read as no
      // limit.
      watchdog.retire();
      co_return co_await serve_http2(std::move(socket), std::move(buffer), std::move(handler),
                                     std::move(options.refusal), std::move(options.body_limit),
                                     std::move(options.report_refusal), watchdog.timeouts(),
                                     preface_deadline, watchdog.idle_connections());
    }
    co_return co_await serve_http1(std::move(socket), std::move(buffer), std::move(handler),
                                   std::move(options.refusal), std::move(options.body_limit),
                                   watchdog);
  } catch (const std::exception& e) {
    // Turned into a result so that serve_connection() still reaches stop(); otherwise the
    // watchdog's coroutine would keep running.
    co_return make_error(e.what());
  }
}

}  // namespace

asio::awaitable<Result<void>> serve_connection(tcp::socket socket, Handler handler,
                                               ServeOptions options) {
  boost::system::error_code ignored;
  // Responses go out in one write each; Nagle would only hold back the last segment.
  socket.set_option(tcp::no_delay(true), ignored);
  socket.non_blocking(true, ignored);  // for write_all

  // Every request says who sent it (for a proxy's x-forwarded-for).
  const auto remote = socket.remote_endpoint(ignored);
  // Copied now, as the socket is moved into the transport below.
  auto executor = socket.get_executor();
  auto watchdog = std::make_shared<Watchdog>(executor, options);
  // The coroutine gets its own share of the watchdog and runs on the connection's executor, beside
  // the serving one.
  if (watchdog->enabled()) asio::co_spawn(executor, Watchdog::run(watchdog), asio::detached);
  Transport transport(std::move(socket));
  // The error code still holds the outcome of remote_endpoint(), the last call that set it: if the
  // client has already gone, the peer stays unset.
  if (!ignored) transport.set_peer(remote.address().to_string());
  auto result = co_await serve_detected(std::move(transport), std::move(handler),
                                        std::move(options), *watchdog);
  // Wakes and ends the watchdog's coroutine, which then drops its share.
  watchdog->stop();
  co_return result;
}

}  // namespace respondo::http
