#include "console/app/engine_runner.hpp"

#include <cstdio>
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

#include "engine/lib/app.hpp"

namespace respondo::console {

namespace {

namespace asio = boost::asio;
using UrlPathHandover = std::promise<std::optional<PathMap>>;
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

// Creates and serves one engine. Only the first engine reports its URL paths; when it ends
// before that, the hand-over is dropped unfulfilled, which tells the window.
asio::awaitable<void> run_engine(EngineArgs args, LogSink log_sink,
                                 std::unique_ptr<UrlPathHandover> handover) {
  std::string failure;
  try {
    auto app = co_await App::create(std::move(args), std::move(log_sink), true);
    if (!app) {
      failure = app.error();
    } else {
      if (handover) {
        handover->set_value(app->url_paths());
        handover.reset();
      }
      auto served = co_await app->start();
      if (!served) failure = served.error();
    }
  } catch (const std::exception& e) {
    // A cancelled task ends with operation_aborted at its next suspension point.
    failure = e.what();
  }
  if (!failure.empty() && !co_await cancelled()) std::fprintf(stderr, "%s\n", failure.c_str());
}

std::shared_ptr<EngineTask> start_engine(asio::io_context& context, const EngineArgs& args,
                                         const LogSink& log_sink,
                                         std::unique_ptr<UrlPathHandover> handover) {
  auto task = std::make_shared<EngineTask>(context);
  // The completion handler keeps the task (and so its signal) alive until the run has ended.
  asio::co_spawn(task->strand, run_engine(args, log_sink, std::move(handover)),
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
                                                LogSink log_sink) {
  try {
    for (;;) {
      auto [ec] = co_await requests->async_receive(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      co_await cancel_and_wait(engine);
      engine = start_engine(context, args, log_sink, nullptr);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "restart task failed: %s\n", e.what());
  }
}

}  // namespace

std::future<std::optional<PathMap>> start_engine_runner(
    asio::io_context& context, const EngineArgs& args, const LogSink& log_sink,
    std::shared_ptr<RestartChannel> restart_requests) {
  auto handover = std::make_unique<UrlPathHandover>();
  auto url_paths = handover->get_future();
  auto engine = start_engine(context, args, log_sink, std::move(handover));
  asio::co_spawn(context,
                 restart_engine_on_request(context, args, std::move(restart_requests),
                                           std::move(engine), log_sink),
                 asio::detached);
  return url_paths;
}

}  // namespace respondo::console
