// Pieces shared by the HTTP/1.1 and HTTP/2 halves of serve_connection: the read buffer that the
// protocol detection hands over, and the checks a Response passes before it is sent.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>

#include "engine/http/serve.hpp"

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

  // The peer has closed its side. Nothing may read the socket again: Asio waits for readiness
  // after a read that found the end, and that readiness never comes.
  bool peer_closed = false;

 private:
  std::unique_ptr<char[]> store_;
  std::size_t capacity_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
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
// thread, which costs more than the write itself.
boost::asio::awaitable<boost::system::error_code> write_all(boost::asio::ip::tcp::socket& socket,
                                                            boost::asio::const_buffer first,
                                                            boost::asio::const_buffer second = {});

// The two protocols, each taking over the socket after detection with the bytes read so far.
boost::asio::awaitable<Result<void>> serve_http1(boost::asio::ip::tcp::socket socket,
                                                 ReadBuffer buffer, Handler handler);
boost::asio::awaitable<Result<void>> serve_http2(boost::asio::ip::tcp::socket socket,
                                                 ReadBuffer buffer, Handler handler);

}  // namespace respondo::http
