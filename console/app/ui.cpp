#include "console/app/ui.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <FL/Fl.H>
#include <FL/Fl_Window.H>
#include <FL/x.H>

namespace respondo::console {

namespace {
std::atomic<bool> event_loop_running{false};

constexpr const char* colour_variable = "CLICOLOR_FORCE";
// Set once colour_the_engine_log has set the variable; then also its value before, if any.
std::atomic<bool> colour_forced{false};
std::optional<std::string> colour_before;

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
  if ((now && std::strcmp(now, "0") != 0) || colour_forced.load()) return;
  if (now) colour_before = now;
  ::setenv(colour_variable, "1", 1);
  colour_forced.store(true);
}

char** child_environment() {
  if (!colour_forced.load()) return environ;
  // The environment as it is now, the variable as it was: built on the spawning thread, for
  // the spawn that follows on it.
  thread_local std::vector<std::string> texts;
  thread_local std::vector<char*> pointers;
  texts.clear();
  const std::string prefix = std::string(colour_variable) + "=";
  for (char** entry = environ; *entry; ++entry) {
    if (std::strncmp(*entry, prefix.c_str(), prefix.size()) != 0) texts.emplace_back(*entry);
  }
  if (colour_before) texts.push_back(prefix + *colour_before);
  pointers.clear();
  for (auto& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers.data();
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

namespace {
double scale_now = 1.0;
}

double ui_scale() {
  return scale_now;
}

void set_ui_scale(double scale) {
  scale_now = std::clamp(scale, 1.0, 4.0);
  // Every label and text that takes the toolkit's default size grows with it.
  FL_NORMAL_SIZE = scaled(14);
}

double ui_scale_for_dpi(const char* dpi) {
  double value = 0;
  if (dpi) {
    char* end = nullptr;
    value = std::strtod(dpi, &end);
    if (end == dpi || !(value > 0)) value = 0;
  }
  return value > 96 ? value / 96.0 : 1.0;
}

int scaled(int pixels) {
  return static_cast<int>(std::lround(pixels * scale_now));
}

namespace {

std::string remembered_dir() {
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && *config == '/') {
    return std::string(config) + "/respondesk";
  }
  if (const char* home = std::getenv("HOME"); home && *home) {
    return std::string(home) + "/.config/respondesk";
  }
  return {};
}

}  // namespace

std::optional<std::string> read_remembered(const char* name) {
  const std::string dir = remembered_dir();
  if (dir.empty()) return std::nullopt;
  std::ifstream in(dir + "/" + name, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_remembered(const char* name, std::string_view text) {
  const std::string dir = remembered_dir();
  if (dir.empty()) return;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  const std::string path = dir + "/" + name;
  const std::string temporary = path + ".new";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (!out) return;
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    if (!out) return;
  }
  std::filesystem::rename(temporary, path, ec);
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
