#include "console/app/ui.hpp"

#include <atomic>

#include <FL/Fl.H>
#include <FL/Fl_Window.H>

namespace respondo::console {

namespace {
std::atomic<bool> event_loop_running{false};
}

UiChange::UiChange() {
  Fl::lock();
}

UiChange::~UiChange() {
  Fl::unlock();
  wake_ui();
}

void set_event_loop_running(bool running) {
  event_loop_running.store(running);
}

void wake_ui() {
  if (event_loop_running.load()) Fl::awake();
}

Rect fill_current_group() {
  Fl_Group* group = Fl_Group::current();
  if (!group) return {0, 0, 0, 0};
  if (group->as_window()) return {0, 0, group->w(), group->h()};
  return {group->x(), group->y(), group->w(), group->h()};
}

}  // namespace respondo::console
