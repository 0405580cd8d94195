// Serving one accepted TCP connection as HTTP/1.1 or HTTP/2 cleartext (prior knowledge),
// turning each request into a protocol-neutral Request for a handler. Knows nothing of mocking.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "engine/lib/result.hpp"

namespace respondo::http {

using Header = std::pair<std::string, std::string>;

struct Request {
  std::string method;           // as received, e.g. "GET"
  std::string version;          // "HTTP/1.0", "HTTP/1.1" or "HTTP/2.0"
  std::string target;           // request target (path and query) as received
  std::vector<Header> headers;  // arrival order, names in lower case
  std::string body;             // the whole body
};

struct Response {
  unsigned status = 200;
  std::vector<Header> headers;  // sent in this order, before any the transport adds
  std::string body;
};

// Appends the three CORS headers that begin every answer: the handlers' and the transport's own
// refusals (400, 413, 431) alike, so that a browser shows the status instead of a CORS failure.
void append_cors_headers(std::vector<Header>& headers);

// A handler error ends that request's connection (HTTP/1.1) or stream (HTTP/2) without answer.
using Handler = std::function<boost::asio::awaitable<Result<Response>>(Request)>;

// Serves until the peer closes. An error result carries the cause of an abnormal end
// (bad request bytes, reset, protocol error) for the caller to log.
boost::asio::awaitable<Result<void>> serve_connection(boost::asio::ip::tcp::socket socket,
                                                      Handler handler);

}  // namespace respondo::http
