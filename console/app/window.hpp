// The main window and the engine runner: reads the engine arguments, starts the engine and the
// restart task, waits until the engine reports its URL paths, then builds the tab frame and its
// pages (or the error window when the engine could not start).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <FL/Fl_Double_Window.H>
#include <boost/asio/any_io_executor.hpp>

#include "console/app/channels.hpp"
#include "engine/core/args.hpp"
#include "engine/core/config.hpp"
#include "engine/lib/result.hpp"

namespace respondo::console {

// Builders of the pages that follow Server and Client. Each runs while the Fl_Tabs is the
// current group; an unset one is left out, a failing one ends the console run.
struct LaterPages {
  std::function<Result<void>(const std::string& config_path, std::shared_ptr<RestartSender>)>
      config;
  std::function<Result<void>(const PathMap& url_paths)> routing;
  std::function<Result<void>(const std::string& middleware_path)> middleware;
};

// On the UI thread, with the toolkit initialised and locked. Returns the window to run, already
// shown; an error is a fault of the console run (bad arguments, a page that cannot be built).
Result<Fl_Double_Window*> build_window(const LaterPages& later_pages = {});

// The main window around its tab pages, shown. `executor` runs the pages' tasks.
struct MainWindowInputs {
  const EngineArgs& args;
  std::shared_ptr<LogChannel> log_receiver;
  std::shared_ptr<RestartSender> restart_sender;
  const PathMap& url_paths;
  boost::asio::any_io_executor executor;
};
Result<Fl_Double_Window*> build_main_window(const MainWindowInputs& inputs,
                                            const LaterPages& later_pages);

// Shown instead of the main window when the engine ended before reporting its URL paths.
Fl_Double_Window* build_error_window();

inline constexpr std::uint16_t default_client_port = 3001;

}  // namespace respondo::console
