/*
 * Lets other threads change widgets under FLTK's lock, and works out text size and page geometry.
 * A UiChange locks, unlocks and then calls wake_ui, which does nothing unless the event loop is
 * marked as running through an atomic flag.
 */
#include "console/app/ui.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>

#include <FL/Fl.H>
#include <FL/Fl_Window.H>
#include <FL/x.H>

namespace respondo::console {

namespace {
std::atomic<bool> event_loop_running{false};
}

UiChange::UiChange() {
  Fl::lock();
}

UiChange::~UiChange() {
  // Unlocked before the wake-up, so the woken loop can take the lock.
  Fl::unlock();
  wake_ui();
}

void set_event_loop_running(bool running) {
  event_loop_running.store(running);
}

void wake_ui() {
  if (event_loop_running.load()) Fl::awake();
}

int text_size_for_dpi(const char* dpi) {
  double value = 0;
  if (dpi) {
    char* end = nullptr;
    value = std::strtod(dpi, &end);
    // Text without a number, zero, negatives and NaN all fall back to the base size.
    if (end == dpi || !(value > 0)) value = 0;
  }
  if (value == 0) return base_text_size;
  // At 120 dpi, 14 * 120 / 96 is 17.5, which rounds to 18.
  const int size = static_cast<int>(std::lround(base_text_size * value / 96.0));
  return std::clamp(size, min_text_size, max_text_size);
}

const char* display_dpi() {
  if (!fl_display) return nullptr;
  return XGetDefault(fl_display, "Xft", "dpi");
}

Rect fill_current_group() {
  Fl_Group* group = Fl_Group::current();
  if (!group) return {0, 0, 0, 0};
  // Children of a window use coordinates relative to it, those of other groups do not.
  if (group->as_window()) return {0, 0, group->w(), group->h()};
  return {group->x(), group->y(), group->w(), group->h()};
}

}  // namespace respondo::console
