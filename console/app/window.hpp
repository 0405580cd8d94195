// The main window and the engine runner: reads the engine arguments, starts the engine and the
// restart task, waits until the engine reports its URL paths, then builds the tab frame and its
// pages (or the error window when the engine could not start).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <FL/Fl_Double_Window.H>
#include <FL/Fl_Tabs.H>
#include <boost/asio/any_io_executor.hpp>

#include "console/app/channels.hpp"
#include "console/app/engine_status.hpp"
#include "console/app/pages.hpp"
#include "engine/lib/options.hpp"
#include "engine/lib/result.hpp"
#include "engine/lib/routes.hpp"

namespace respondo::console {

// On the UI thread, with the toolkit initialised and locked. Returns the window to run, already
// shown; an error is a fault of the console run (bad arguments, a page that cannot be built).
Result<Fl_Double_Window*> build_window(const Pages& pages = console_pages());

// The main window around those of the pages that apply, shown.
Result<Fl_Double_Window*> build_main_window(const MainWindowInputs& inputs,
                                            const Pages& pages = console_pages());

// What the start-error window's buttons do besides Quit; a null action has no button.
struct StartErrorActions {
  std::function<void()> edit;   // the main window, on the Config page at the error
  std::function<void()> retry;  // start the engine again
  // Files whose change (a save) retries by itself, under --watch.
  std::vector<std::string> watched{};
};

// Shown instead of the main window when the engine ended before reporting its URL paths;
// `reason` is the engine's own message. Quit closes it.
Fl_Double_Window* build_error_window(const std::string& reason = {},
                                     StartErrorActions actions = {});
// The window's message tells `reason` now (a retry failed too).
void show_start_error(Fl_Double_Window* window, const std::string& reason);

// The strip below the pages: the engine's state, its URL (a click copies it) and the requests
// served so far.
inline constexpr int status_bar_height = 24;

// The smallest window in which every page caption stays readable, and the smallest height
// that leaves a page usable.
int minimum_window_width(Fl_Tabs* tabs);
inline constexpr int minimum_window_height = 240;

// The main window's title: the configuration file's name and the port, or the state when the
// engine does not listen.
std::string window_title(const std::optional<std::string>& config_path, const EngineEvent& event);

// Asked before the window closes with unsaved edits (Cancel is the default). Tests replace it.
enum class UnsavedEditsChoice { cancel, save_and_close, close_without_saving };
extern UnsavedEditsChoice (*ask_about_unsaved_edits)();
// Asked before the window closes while Client commands run; true stops them (their process
// groups) and closes. Cancel is the default. Tests replace it.
extern bool (*confirm_stopping_commands)(int running);

inline constexpr std::uint16_t default_client_port = 3001;

}  // namespace respondo::console
