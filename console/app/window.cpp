#include "console/app/window.hpp"

#include <chrono>
#include <future>
#include <optional>

#include "console/app/engine_runner.hpp"
#include "console/app/tabs/server_tab.hpp"
#include "console/app/ui.hpp"
#include "engine/lib/config_check.hpp"
#include "engine/lib/runtime.hpp"
#include "engine/lib/stats.hpp"

namespace respondo::console {

Result<Fl_Double_Window*> build_window(const Pages& pages) {
  auto args = EngineArgs::from_process();
  if (!args) return std::move(args).take_error();

  auto& context = Runtime::shared().context();
  auto log_channel = std::make_shared<LogChannel>(context, log_channel_capacity);
  auto restart_channel = std::make_shared<RestartChannel>(context, restart_channel_capacity);
  auto restart_sender = std::make_shared<RestartSender>(restart_channel);
  auto& status = EngineStatus::shared();
  status.requests_served_from(requests_answered);
  // A restart's lines make the next start summary: told before the new engine logs anything.
  auto report = [&status](const EngineEvent& event) {
    if (event.state == EngineState::restarting) server_log_starts_anew();
    status.report(event);
  };
  colour_the_engine_log();
  auto url_paths = start_engine_runner(context, *args, log_channel, restart_channel, report);

  // Nothing is on screen until the engine has bound its listener (or given up).
  Routes routes;
  try {
    while (url_paths.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
      if (context.stopped()) return make_error("the run time stopped while the engine started");
    }
    routes = url_paths.get();
  } catch (const std::future_error&) {
    // The engine reports why before it gives the hand-over up.
    return build_error_window(status.current().reason);
  }

  std::optional<std::uint16_t> port;
  if (const auto now = status.current(); now.state == EngineState::listening) port = now.port;
  return build_main_window(
      {*args, log_channel, restart_sender, routes, context.get_executor(), port, check_config},
      pages);
}

}  // namespace respondo::console
