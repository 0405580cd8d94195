#include "console/app/window.hpp"

#include <chrono>
#include <future>
#include <optional>

#include <FL/Fl_Tabs.H>

#include "console/app/engine_runner.hpp"
#include "console/app/tabs/file_editor.hpp"
#include "console/app/tabs/requests_tab.hpp"
#include "console/app/tabs/server_tab.hpp"
#include "console/app/ui.hpp"
#include "engine/lib/config_check.hpp"
#include "engine/lib/runtime.hpp"
#include "engine/lib/stats.hpp"

namespace respondo::console {

namespace {

// What the start-error window needs to start again, and to open the main window after all.
struct FailedStart {
  EngineArgs args;
  std::shared_ptr<LogChannel> log;
  std::shared_ptr<RestartSender> restart;  // the restart task stays while this lives
  boost::asio::any_io_executor executor;
  Pages pages;
  Fl_Double_Window* error_window = nullptr;
  Fl_Double_Window* main_window = nullptr;
};

Fl_Double_Window* open_main_window(FailedStart& start, const Routes& routes,
                                   std::optional<std::uint16_t> port) {
  auto built = build_main_window(
      {start.args, start.log, start.restart, routes, start.executor, port, check_config},
      start.pages);
  if (!built) {
    show_start_error(start.error_window, built.error());
    return nullptr;
  }
  start.main_window = *built;
  start.error_window->hide();
  return start.main_window;
}

// Shows the Config page with the fault of the file marked (or the engine's reason).
void show_config_fault(Fl_Double_Window* window, const std::string& config_path,
                       const std::string& reason) {
  auto* tabs = dynamic_cast<Fl_Tabs*>(window->child(0));
  if (!tabs) return;
  for (int i = 0; i < tabs->children(); ++i) {
    const FileEditorPage* parts = file_editor_parts(tabs->child(i));
    if (!parts || config_path != parts->path_label->label()) continue;
    tabs->value(tabs->child(i));
    if (auto problem = check_config(buffer_text(*parts->buffer), config_path)) {
      show_fault(*parts, problem->message, problem->line, problem->column);
    } else {
      show_fault(*parts, reason);
    }
    return;
  }
}

Fl_Double_Window* start_error_window(std::shared_ptr<FailedStart> start) {
  StartErrorActions actions;
  // Another start through the restart task; how it went comes as an engine event.
  actions.retry = [start] { start->restart->channel().try_send(boost::system::error_code{}); };
  if (start->args.config_path) {
    actions.edit = [start] {
      if (start->main_window) return;
      if (auto* window = open_main_window(*start, {}, std::nullopt)) {
        show_config_fault(window, *start->args.config_path,
                          EngineStatus::shared().current().reason);
      }
    };
  }
  if (start->args.watch) {
    if (start->args.config_path) actions.watched.push_back(*start->args.config_path);
    if (start->args.middleware_path) actions.watched.push_back(*start->args.middleware_path);
  }
  start->error_window = build_error_window(EngineStatus::shared().current().reason, actions);
  // The status outlives every window: the listener stays, and acts only until a main window is
  // open.
  EngineStatus::shared().listen([start](const EngineEvent& event) {
    if (start->main_window) return;
    if (event.state == EngineState::listening) {
      open_main_window(*start, event.routes, event.port);
    } else if (event.state == EngineState::stopped) {
      show_start_error(start->error_window, event.reason);
    }
  });
  return start->error_window;
}

}  // namespace

Result<Fl_Double_Window*> build_window(const Pages& pages) {
  auto args = EngineArgs::from_process();
  if (!args) return std::move(args).take_error();

  // Sizes follow the display's dots per inch, the text's too.
  set_ui_scale(ui_scale_for_dpi(display_dpi()));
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
  feed_requests_to_the_window();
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
    return start_error_window(std::make_shared<FailedStart>(
        FailedStart{*args, log_channel, restart_sender, context.get_executor(), pages}));
  }

  std::optional<std::uint16_t> port;
  if (const auto now = status.current(); now.state == EngineState::listening) port = now.port;
  return build_main_window(
      {*args, log_channel, restart_sender, routes, context.get_executor(), port, check_config},
      pages);
}

}  // namespace respondo::console
