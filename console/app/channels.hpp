// The channels between the engine tasks and the window.
#pragma once

#include <memory>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>

#include "engine/lib/log_sink.hpp"

namespace respondo::console {

// Log lines from the engine to the Server page, 255 at most in flight.
inline constexpr std::size_t log_channel_capacity = 255;

// Restart requests from the Config page to the restart task.
using RestartChannel =
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
inline constexpr std::size_t restart_channel_capacity = 1;

// The shared sending end of the restart channel. The channel closes when the last holder is
// gone, which ends the restart task.
class RestartSender {
 public:
  explicit RestartSender(std::shared_ptr<RestartChannel> channel) : channel_(std::move(channel)) {}
  ~RestartSender() { channel_->close(); }
  RestartSender(const RestartSender&) = delete;
  RestartSender& operator=(const RestartSender&) = delete;

  RestartChannel& channel() { return *channel_; }

 private:
  std::shared_ptr<RestartChannel> channel_;
};

}  // namespace respondo::console
