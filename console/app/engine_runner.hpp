// The engine runner: the first engine task, which reports the configured URL paths, and the
// restart task, which replaces the running engine on every request.
#pragma once

#include <future>
#include <memory>
#include <optional>

#include <boost/asio/io_context.hpp>

#include "console/app/channels.hpp"
#include "engine/core/args.hpp"
#include "engine/core/config.hpp"
#include "engine/lib/log_sink.hpp"

namespace respondo::console {

// Starts the first engine and the restart task on `context`. The future receives the first
// engine's URL paths once its listener is bound, or a broken promise when that engine ended
// before (its message is on standard error). The restart task ends when every sending end of
// `restart_requests` is gone, leaving the engine of that moment running.
std::future<std::optional<PathMap>> start_engine_runner(
    boost::asio::io_context& context, const EngineArgs& args, const LogSink& log_sink,
    std::shared_ptr<RestartChannel> restart_requests);

}  // namespace respondo::console
