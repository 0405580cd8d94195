// The log sink: the sending end of a bounded channel of text lines, owned by the caller.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>

namespace respondo {

using LogChannel =
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, std::string)>;
using LogSink = std::shared_ptr<LogChannel>;

}  // namespace respondo
