#include "console/app/engine_runner.hpp"

#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <exception>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "console/app/ui.hpp"
#include "engine/lib/app.hpp"

namespace respondo::console {

namespace {

namespace asio = boost::asio;
using UrlPathHandover = std::promise<Routes>;
using DoneChannel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// One engine run that can be cancelled and awaited. The task runs on a strand of its own, so
// that the cancellation signal is emitted where the task runs (emit is not thread-safe).
struct EngineTask {
  explicit EngineTask(asio::io_context& context)
      : strand(asio::make_strand(context)), done(std::make_shared<DoneChannel>(context, 1)) {}

  asio::strand<asio::io_context::executor_type> strand;
  asio::cancellation_signal signal;
  std::shared_ptr<DoneChannel> done;
};

asio::awaitable<bool> cancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

// Parameters, not lambda captures: the coroutine outlives the expression that starts it.
asio::awaitable<void> send_line(LogSink log_sink, std::string line) {
  co_await log_sink->async_send(boost::system::error_code{}, std::move(line),
                                asio::as_tuple(asio::use_awaitable));
}

void tell(const EngineReport& report, EngineEvent event) {
  if (report) report(event);
}

// Every reload of a watching engine reaches the window as a listening event; a failed one
// repeats the routes still served.
ReloadReport reload_reporter(const App& app, EngineReport report) {
  auto served = std::make_shared<Routes>(app.routes());
  return [served, report = std::move(report)](const ReloadEvent& reload) {
    if (reload.applied) *served = reload.routes;
    EngineEvent event{EngineState::listening, listening_url(reload.address), reload.address.port(),
                      reload.error, *served};
    event.reload_time = utc_time_of_day();
    event.reload_failed = !reload.applied;
    tell(report, event);
  };
}

// Creates and serves one engine. Only the first engine reports its URL paths; when it ends
// before that, the hand-over is dropped unfulfilled, which tells the window.
asio::awaitable<void> run_engine(EngineArgs args, LogSink log_sink,
                                 std::unique_ptr<UrlPathHandover> handover, EngineReport report) {
  std::string failure;
  try {
    auto app = co_await App::create(std::move(args), log_sink, true);
    if (!app) {
      failure = app.error();
    } else {
      EngineEvent listening{EngineState::listening,
                            listening_url(app->address()),
                            app->address().port(),
                            {},
                            app->routes()};
      tell(report, std::move(listening));
      if (report) app->on_reload(reload_reporter(*app, report));
      if (handover) {
        handover->set_value(app->routes());
        handover.reset();
      }
      auto served = co_await app->start();
      if (!served) failure = served.error();
    }
  } catch (const std::exception& e) {
    // A cancelled task ends with operation_aborted at its next suspension point.
    failure = e.what();
  }
  if (failure.empty() || co_await cancelled()) co_return;
  std::fprintf(stderr, "%s\n", failure.c_str());
  // The window shows why nothing listens any more. The line waits for room in a task of its own:
  // before the window reads the log (a failed first start) nobody may ever take it.
  asio::co_spawn(co_await asio::this_coro::executor, send_line(log_sink, "[E] " + failure),
                 asio::detached);
  tell(report, {EngineState::stopped, {}, 0, failure, {}});
}

std::shared_ptr<EngineTask> start_engine(asio::io_context& context, const EngineArgs& args,
                                         const LogSink& log_sink,
                                         std::unique_ptr<UrlPathHandover> handover,
                                         const EngineReport& report) {
  auto task = std::make_shared<EngineTask>(context);
  // The completion handler keeps the task (and so its signal) alive until the run has ended.
  asio::co_spawn(task->strand, run_engine(args, log_sink, std::move(handover), report),
                 asio::bind_cancellation_slot(task->signal.slot(), [task](std::exception_ptr) {
                   task->done->try_send(boost::system::error_code{});
                 }));
  return task;
}

asio::awaitable<void> cancel_and_wait(std::shared_ptr<EngineTask> task) {
  asio::post(task->strand, [task] { task->signal.emit(asio::cancellation_type::terminal); });
  co_await task->done->async_receive(asio::as_tuple(asio::use_awaitable));
}

// Replaces the engine on every request; ends when the last sending end is gone, leaving the
// engine that runs then alone.
asio::awaitable<void> restart_engine_on_request(asio::io_context& context, EngineArgs args,
                                                std::shared_ptr<RestartChannel> requests,
                                                std::shared_ptr<EngineTask> engine,
                                                LogSink log_sink, EngineReport report) {
  try {
    for (;;) {
      auto [ec] = co_await requests->async_receive(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      tell(report, {EngineState::restarting, {}, 0, {}, {}});
      co_await cancel_and_wait(engine);
      // Under --watch the engine takes up the default files that appeared since the start; so
      // does a restart.
      if (args.watch) {
        if (!args.config_path && ::access(default_config_file, F_OK) == 0) {
          args.config_path = default_config_file;
        }
        if (!args.middleware_path && ::access(default_middleware_file, F_OK) == 0) {
          args.middleware_path = default_middleware_file;
        }
      }
      engine = start_engine(context, args, log_sink, nullptr, report);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "restart task failed: %s\n", e.what());
  }
}

}  // namespace

std::future<Routes> start_engine_runner(asio::io_context& context, const EngineArgs& args,
                                        const LogSink& log_sink,
                                        std::shared_ptr<RestartChannel> restart_requests,
                                        EngineReport report) {
  auto handover = std::make_unique<UrlPathHandover>();
  auto url_paths = handover->get_future();
  tell(report, {EngineState::starting, {}, 0, {}, {}});
  auto engine = start_engine(context, args, log_sink, std::move(handover), report);
  asio::co_spawn(context,
                 restart_engine_on_request(context, args, std::move(restart_requests),
                                           std::move(engine), log_sink, std::move(report)),
                 asio::detached);
  return url_paths;
}

std::string listening_url(const asio::ip::tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  const std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  return "http://" + host + ":" + std::to_string(endpoint.port());
}

}  // namespace respondo::console
