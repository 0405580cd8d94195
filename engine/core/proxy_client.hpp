// The upstream side of the proxy: HTTP/1.1 and HTTP/2 (over TLS) requests through libcurl's
// multi interface on a thread of its own, so that no connection loop waits on an upstream.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine/http/serve.hpp"
#include "engine/lib/result.hpp"

namespace respondo {

struct UpstreamRequest {
  std::string method;
  std::string url;
  std::vector<http::Header> headers;  // sent as they are; Host comes from the URL
  std::string body;
  std::uint64_t timeout_ms = 30'000;
  bool insecure = false;  // no check of the upstream's certificate
};

struct UpstreamResponse {
  unsigned status = 0;
  std::vector<http::Header> headers;  // names in lower case, arrival order
  std::string body;
};

class ProxyClient {
 public:
  ProxyClient();
  ~ProxyClient();
  ProxyClient(const ProxyClient&) = delete;
  ProxyClient& operator=(const ProxyClient&) = delete;

  // Completes on the awaiting coroutine's executor. The thread starts with the first request.
  boost::asio::awaitable<Result<UpstreamResponse>> send(UpstreamRequest request);

  struct Impl;

 private:
  std::once_flag started_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace respondo
