// One run of the desktop console on a worker of the run time: toolkit set-up, the window, the
// event loop until the last window is closed.
#pragma once

#include <optional>
#include <string>

#include "console/app/window.hpp"

namespace respondo::console {

struct ConsoleFault {
  std::string message;
  // A description without inserted values; it is shown to JavaScript as it stands.
  bool constant = false;
};

inline constexpr const char* no_display_message =
    "No usable X11 display: DISPLAY is not set or the X server refused the connection";
inline constexpr const char* no_thread_support_message = "The toolkit's thread support is required";
inline constexpr const char* already_running_message = "The console is already running";

// Runs the console; nothing on success. Every fault has been written to standard error.
std::optional<ConsoleFault> run_console(const Pages& pages = console_pages());

// Asks a running event loop to close its windows (the process is going away).
void request_console_close();

}  // namespace respondo::console
