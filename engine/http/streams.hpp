// Answers that last: a body produced piece by piece over time (server-sent events, a throttled
// body), and a connection taken over by the WebSocket protocol. The transport owns the pacing of
// neither: it asks for the next piece when the last one has gone out, and a client that leaves
// cancels the producer's wait at once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "engine/http/serve.hpp"

namespace respondo::http {

struct BodyPiece {
  // more: others follow; done: the body is whole; cut: the answer breaks off here (HTTP/1.1:
  // the connection is reset; HTTP/2: the stream, with INTERNAL_ERROR).
  enum class End { more, done, cut };
  std::string bytes;
  End end = End::more;
};

// How a streamed answer ended, told to its producer once.
enum class StreamEnd { done, cut, gone };

class BodyStream {
 public:
  virtual ~BodyStream() = default;
  // Awaited on the connection's executor, one call at a time, after the previous piece went out
  // (HTTP/2: was taken by the session, within flow control). A terminal cancellation means the
  // client is gone: return at once, whatever the piece.
  virtual boost::asio::awaitable<BodyPiece> next() = 0;
  // Once, on the executor that will ask for the pieces, before the answer's head goes out: from
  // then on the client may count on the stream (a push reaches it).
  virtual void opened(const boost::asio::any_io_executor& executor) = 0;
  // Once, when the answer is over.
  virtual void finished(StreamEnd how) = 0;
  // Known up front: sent as the content-length (throttled files); else HTTP/1.1 sends chunks
  // and HTTP/2 DATA frames without a length.
  std::optional<std::uint64_t> length;
};

// A WebSocket connection, as the transport offers it to the engine. Used on executor() only.
class WebSocketChannel {
 public:
  virtual ~WebSocketChannel() = default;
  // Queued; sent in order. A client that takes nothing while too much is queued is closed.
  virtual void send(std::string data, bool binary) = 0;
  // The closing handshake with `code`, after what is queued.
  virtual void close(std::uint16_t code) = 0;
  virtual boost::asio::any_io_executor executor() = 0;
};

// The engine's side of one WebSocket connection. All calls come on the channel's executor.
class WebSocketSession {
 public:
  // `request`: the upgrade request as the handler saw it, for the handshake.
  explicit WebSocketSession(const Request& request);
  virtual ~WebSocketSession() = default;
  // Before the handshake's answer goes out; what it sends waits for the handshake.
  virtual void opened(const std::shared_ptr<WebSocketChannel>& channel) = 0;
  virtual void received(WebSocketChannel& channel, std::string data, bool binary) = 0;
  // Once: `code` of the close (1006 when the connection just ended), and why in words.
  virtual void ended(std::uint16_t code, const std::string& why) = 0;

  // The request head rebuilt for the handshake.
  const std::string& request_head() const { return head_; }

 private:
  std::string head_;
};

// The request asks to become a WebSocket (HTTP/1.1, GET, `upgrade: websocket`).
bool is_websocket_upgrade(const Request& request);

// Frames and messages larger than this are refused with close code 1009.
inline constexpr std::size_t kMaxWebSocketMessage = std::size_t{16} << 20;

class ReadBuffer;
class Transport;
// Takes the connection over after the handler answered with `session`: the handshake (from the
// rebuilt head and the bytes read after it), then frames until either side closes.
boost::asio::awaitable<void> run_websocket(Transport socket, std::string received,
                                           std::shared_ptr<WebSocketSession> session);

}  // namespace respondo::http
