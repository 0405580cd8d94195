// The engine runner: the first engine task, which reports the configured URL paths, and the
// restart task, which replaces the running engine on every request.
#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "console/app/channels.hpp"
#include "console/app/engine_status.hpp"
#include "engine/lib/log_sink.hpp"
#include "engine/lib/options.hpp"
#include "engine/lib/routes.hpp"

namespace respondo::console {

// Called on a thread of the run time; must not wait for the window.
using EngineReport = std::function<void(const EngineEvent&)>;

// Starts the first engine and the restart task on `context`. The future receives the first
// engine's URL paths once its listener is bound, or a broken promise when that engine ended
// before (its message is on standard error and in the report). The restart task ends when
// every sending end of `restart_requests` is gone, leaving the engine of that moment running.
// Every change of the engine's state goes to `report`; an engine that ends on a failure also
// puts its reason on the log as an ERROR line.
std::future<Routes> start_engine_runner(boost::asio::io_context& context, const EngineArgs& args,
                                        const LogSink& log_sink,
                                        std::shared_ptr<RestartChannel> restart_requests,
                                        EngineReport report = {});

// "http://host:port" for a listening address; IPv6 hosts in brackets.
std::string listening_url(const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace respondo::console
