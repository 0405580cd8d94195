// Serving one accepted TCP connection as HTTP/1.1 or HTTP/2 (cleartext with prior knowledge, or
// chosen by ALPN over TLS), turning each request into a protocol-neutral Request for a handler.
// Knows nothing of mocking.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "engine/lib/result.hpp"

namespace boost::asio::ssl {
class context;
}

namespace respondo::http {

using Header = std::pair<std::string, std::string>;

struct Request {
  std::string method;           // as received, e.g. "GET"
  std::string version;          // "HTTP/1.0", "HTTP/1.1" or "HTTP/2.0"
  std::string target;           // request target (path and query) as received
  std::vector<Header> headers;  // arrival order, names in lower case
  std::string body;             // the whole body
  std::string peer = {};        // the client's address, without port
  bool tls = false;             // arrived over TLS
  std::string authority = {};   // HTTP/2's :authority (HTTP/1.1 has its host header)
};

// How an answer may end its connection or stream instead of completing, as a faulty server
// would: reset (HTTP/2: that stream reset with INTERNAL_ERROR), close without an answer
// (HTTP/2: GOAWAY after the streams before it), or partial (the head and half of the body, then
// as close).
enum class Fault { none, reset, close, partial };

// Bytes shared read-only by the answers that send them, alive while any of them holds them.
// `file`, when set, is a descriptor of a file that holds exactly these bytes from its start and
// never changes (it lives as long as they do): a cleartext HTTP/1.1 answer sends a large body
// from there with sendfile instead of copying it into the socket.
struct BodyBytes {
  std::string_view view;
  int file = -1;
};
using SharedBytes = std::shared_ptr<const BodyBytes>;

class BodyStream;
class WebSocketSession;

struct Response {
  unsigned status = 200;
  std::vector<Header> headers;  // sent in this order, before any the transport adds
  std::string body;
  Fault fault = Fault::none;
  // When set, sent in place of `body`, without a copy (a kept conversion of a file).
  SharedBytes shared_body = nullptr;
  // For a HEAD request only: the content-length to announce instead of the body's (a proxied
  // HEAD answer carries the upstream's).
  std::optional<std::uint64_t> length = std::nullopt;
  // Why the answer reports a failure of the request or of the data, for the handler's own log;
  // empty for answers meant as they are. The transport does not read it.
  std::string failure = {};
  // When set, the body is produced over time in its place (see streams.hpp).
  std::shared_ptr<BodyStream> stream = nullptr;
  // When set (an HTTP/1.1 upgrade request only), the connection becomes this WebSocket.
  std::shared_ptr<WebSocketSession> websocket = nullptr;

  std::string_view body_view() const {
    return shared_body ? shared_body->view : std::string_view(body);
  }
};

// Appends the three CORS headers that begin every answer: the handlers' and the transport's own
// refusals (400, 413, 431) alike, so that a browser shows the status instead of a CORS failure.
void append_cors_headers(std::vector<Header>& headers);

// The headers the transport's own refusals (400, 408, 413, 431) start with, from the fields of
// the request head read so far (perhaps none). Unset: the three of append_cors_headers.
using RefusalHeaders =
    std::function<std::vector<Header>(const std::vector<Header>& request_headers)>;
std::vector<Header> refusal_headers(const RefusalHeaders& custom,
                                    const std::vector<Header>& request_headers);

// A handler calls this just before it waits (a timer, an upstream), so that over HTTP/1.1 the
// client's leaving is seen at once and cancels the wait; a handler that answers at once needs
// no such watch. HTTP/2 always sees it.
void handler_waits();

// A handler error ends that request's connection (HTTP/1.1) or stream (HTTP/2) without answer.
using Handler = std::function<boost::asio::awaitable<Result<Response>>(Request)>;

// How long a connection may wait for its peer; zero: without limit.
struct Timeouts {
  std::chrono::seconds header{60};  // for a whole request head, from its first byte (the
                                    // first one: from the connection's opening)
  std::chrono::seconds body{60};    // between two reads of a request body
  std::chrono::seconds idle{75};    // for the next request (HTTP/2: with no stream open)
  std::chrono::seconds send{60};    // for the peer to take any part of an answer
};

// The largest request body a connection takes, else 413.
struct BodyLimit {
  std::uint64_t bytes = 1024 * 1024;
  std::string setting;  // where the limit is set, named in the 413's text; may be empty
};

// The 413's text: "request body larger than N bytes", and the setting in parentheses.
std::string body_limit_text(const BodyLimit& limit);

// Told of a request that the transport refuses while its connection goes on (HTTP/2: a body
// over the limit), with the status sent and why.
using RefusalReport =
    std::function<void(const Request& request, unsigned status, const std::string& why)>;

// Where the transport says what went wrong with a connection that no answer tells (a body cut
// off): the engine's log, once set; standard error before. Process-wide, as the log is.
using Diagnostics = std::function<void(const std::string& line)>;
void set_diagnostics(Diagnostics diagnostics);
// "failed to collect request incoming body: " + cause, to the diagnostics.
void report_body_failure(std::string_view cause);

class IdleConnections;

struct ServeOptions {
  Timeouts timeouts;
  // Where the connection shows that it waits for a next request; may be null.
  std::shared_ptr<IdleConnections> idle;
  RefusalHeaders refusal;
  // Set: a connection whose first byte begins a TLS handshake is served over TLS with it.
  std::shared_ptr<boost::asio::ssl::context> tls = nullptr;
  BodyLimit body_limit = {};
  RefusalReport report_refusal = nullptr;  // may be unset
};

// The connections of a listener that wait for a next request, so that the longest waiting can be
// closed when the process runs out of descriptors. Safe to use from any thread.
class IdleConnections {
 public:
  struct Entry;
  IdleConnections();
  ~IdleConnections();
  IdleConnections(const IdleConnections&) = delete;
  IdleConnections& operator=(const IdleConnections&) = delete;

  // Asks up to `count` idle connections to close, the longest waiting first; how many were
  // asked. Each closes on its own thread, soon after. When fewer are idle, connections that
  // have waited at least `slow_head` for the rest of a request head follow, the longest
  // waiting first: clients that send a head that slowly hold a descriptor for nothing.
  std::size_t close_oldest(std::size_t count,
                           std::chrono::steady_clock::duration slow_head = std::chrono::seconds(1));

  // `close` (HTTP/2) is run on `executor` to close the connection while it is idle; without
  // it, the entry's watchdog expires.
  std::shared_ptr<Entry> add(boost::asio::any_io_executor executor,
                             std::function<void()> close = {});
  void remove(const std::shared_ptr<Entry>& entry);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Serves until the peer closes. An error result carries the cause of an abnormal end
// (bad request bytes, reset, protocol error, a time-out in the middle of a request) for the
// caller to log.
boost::asio::awaitable<Result<void>> serve_connection(boost::asio::ip::tcp::socket socket,
                                                      Handler handler, ServeOptions options = {});

}  // namespace respondo::http
