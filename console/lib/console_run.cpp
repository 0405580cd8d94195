#include "console/lib/console_run.hpp"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <stdexcept>

#include <FL/Enumerations.H>
#include <FL/Fl.H>
#include <FL/Fl_Window.H>
#include <FL/x.H>

#include "console/app/ui.hpp"

namespace respondo::console {

namespace {

std::atomic<bool> console_running{false};

struct ToolkitFatal : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// FLTK's own fatal handler ends the process; ours ends only the console run.
void throw_toolkit_fatal(const char* format, ...) {
  char message[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(message, sizeof message, format, args);
  va_end(args);
  throw ToolkitFatal(message);
}

// The box and label types the schemes draw with.
void define_optional_types() {
  fl_define_FL_ROUND_UP_BOX();
  fl_define_FL_SHADOW_BOX();
  fl_define_FL_ROUNDED_BOX();
  fl_define_FL_RFLAT_BOX();
  fl_define_FL_RSHADOW_BOX();
  fl_define_FL_DIAMOND_BOX();
  fl_define_FL_OVAL_BOX();
  fl_define_FL_PLASTIC_UP_BOX();
  fl_define_FL_GTK_UP_BOX();
  fl_define_FL_GLEAM_UP_BOX();
  fl_define_FL_SHADOW_LABEL();
  fl_define_FL_ENGRAVED_LABEL();
  fl_define_FL_EMBOSSED_LABEL();
}

ConsoleFault report(std::string message, bool constant) {
  std::fprintf(stderr, "%s\n", message.c_str());
  return {std::move(message), constant};
}

// Opens the display ourselves: FLTK would call its fatal handler from deep inside, and the
// case deserves a plain answer.
bool open_display() {
  if (fl_display) return true;
  const char* name = std::getenv("DISPLAY");
  if (!name || !*name) {
    std::fputs("cannot open display: DISPLAY is not set\n", stderr);
    return false;
  }
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::fprintf(stderr, "cannot open display \"%s\"\n", name);
    return false;
  }
  fl_open_display(display);
  return true;
}

void close_all_windows(void*) {
  while (Fl_Window* window = Fl::first_window()) window->hide();
}

class RunningGuard {
 public:
  RunningGuard() : acquired_(!console_running.exchange(true)) {}
  ~RunningGuard() {
    if (acquired_) console_running.store(false);
  }
  bool acquired() const { return acquired_; }

 private:
  bool acquired_;
};

}  // namespace

std::optional<ConsoleFault> run_console(const Pages& pages) {
  RunningGuard guard;
  if (!guard.acquired()) return report(already_running_message, true);

  Fl::fatal = throw_toolkit_fatal;
  define_optional_types();
  if (Fl::lock() != 0) return report(no_thread_support_message, true);

  std::optional<ConsoleFault> fault;
  try {
    if (!open_display()) {
      fault = report(no_display_message, true);
    } else {
      Fl::scheme("gtk+");
      auto window = build_window(pages);
      if (!window) {
        fault = report(window.error(), false);
      } else {
        set_event_loop_running(true);
        Fl::run();
        set_event_loop_running(false);
        // Sends the closed windows' last requests, which would otherwise wait in Xlib's buffer.
        Fl::flush();
      }
    }
  } catch (const std::exception& e) {
    set_event_loop_running(false);
    fault = report(e.what(), false);
  }
  // Held since Fl::lock above except while the loop waited; other threads may now append to
  // the hidden pages.
  Fl::unlock();
  return fault;
}

void request_console_close() {
  if (console_running.load()) Fl::awake(close_all_windows, nullptr);
}

}  // namespace respondo::console
