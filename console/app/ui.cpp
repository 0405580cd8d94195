#include "console/app/ui.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <FL/Fl.H>
#include <FL/Fl_Window.H>
#include <FL/x.H>

namespace respondo::console {

namespace {
std::atomic<bool> event_loop_running{false};

constexpr const char* colour_variable = "CLICOLOR_FORCE";
// The environment as it was before colour_the_engine_log changed it; empty: unchanged.
std::vector<std::string> environment_texts;
std::vector<char*> environment_before;

std::string utc_text(const char* format) {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[48];
  const std::size_t n = std::strftime(text, sizeof text, format, &utc);
  return std::string(text, n);
}
}  // namespace

extern "C" char** environ;

void colour_the_engine_log() {
  const char* now = std::getenv(colour_variable);
  if ((now && std::strcmp(now, "0") != 0) || !environment_before.empty()) return;
  for (char** entry = environ; *entry; ++entry) environment_texts.emplace_back(*entry);
  for (auto& text : environment_texts) environment_before.push_back(text.data());
  environment_before.push_back(nullptr);
  ::setenv(colour_variable, "1", 1);
}

char** child_environment() {
  return environment_before.empty() ? environ : environment_before.data();
}

std::string utc_timestamp() {
  return utc_text("%Y-%m-%d %H:%M:%S UTC");
}

std::string utc_time_of_day() {
  return utc_text("%H:%M:%S UTC");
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

int text_size_for_dpi(const char* dpi) {
  double value = 0;
  if (dpi) {
    char* end = nullptr;
    value = std::strtod(dpi, &end);
    if (end == dpi || !(value > 0)) value = 0;
  }
  if (value == 0) return base_text_size;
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
  if (group->as_window()) return {0, 0, group->w(), group->h()};
  return {group->x(), group->y(), group->w(), group->h()};
}

}  // namespace respondo::console
