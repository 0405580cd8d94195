// The open streams of one engine by URL path, so that a test can push a message to every client
// of a path (server-sent events and WebSockets alike). Outlives reloads, as the streams do.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

namespace respondo {

// One client of a stream; deliver() runs on the executor it subscribed with.
class StreamClient {
 public:
  virtual ~StreamClient() = default;
  virtual void deliver(const std::string& data) = 0;
};

class StreamHub {
 public:
  // Until unsubscribe(): pushes to `path` reach `client` (while it lives) on `executor`.
  std::uint64_t subscribe(const std::string& path, boost::asio::any_io_executor executor,
                          std::weak_ptr<StreamClient> client);
  void unsubscribe(const std::string& path, std::uint64_t id);
  // Hands `data` to every client of `path`; how many there are.
  std::size_t push(const std::string& path, const std::string& data);
  std::size_t clients(const std::string& path) const;

 private:
  struct Entry {
    std::uint64_t id;
    boost::asio::any_io_executor executor;
    std::weak_ptr<StreamClient> client;
  };
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::vector<Entry>> paths_;
  std::uint64_t next_id_ = 1;
};

}  // namespace respondo
