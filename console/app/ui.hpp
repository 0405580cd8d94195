// Helpers shared by the window and its pages: widget changes from other threads, the page
// layout conventions, and writing a whole text to a file.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <FL/Fl_Group.H>

namespace respondo::console {

// Brackets a widget change made off the UI thread: holds the toolkit lock for its lifetime,
// then wakes the event loop so the change is drawn at once.
class UiChange {
 public:
  UiChange();
  ~UiChange();
  UiChange(const UiChange&) = delete;
  UiChange& operator=(const UiChange&) = delete;
};

// Set by the console run around Fl::run. Wake-ups are posted only while the loop runs: nobody
// drains the toolkit's wake-up pipe otherwise, and a full pipe would block the writer.
void set_event_loop_running(bool running);
void wake_ui();

struct Rect {
  int x, y, w, h;
};

// The geometry of a widget that fills the current group: its size, centred in it (at the
// origin when the group is a window).
Rect fill_current_group();

// The text size of the logs and editors: 14 at 96 dots per inch, scaled to the display's
// Xft.dpi (`dpi` is that resource's value, or null), within [min_text_size, max_text_size].
inline constexpr int base_text_size = 14;
inline constexpr int min_text_size = 8;
inline constexpr int max_text_size = 40;
int text_size_for_dpi(const char* dpi);
// The display's Xft.dpi resource, or null without one (or without a display).
const char* display_dpi();

// The engine colours its log only for a terminal; the window colours it whatever standard
// output is. Called once before the first engine starts.
void colour_the_engine_log();
// The environment for commands the window starts: as it is, but for what colour_the_engine_log
// changed. Valid on the calling thread until its next call.
char** child_environment();

// The window's one clock is the log's: UTC, said as such. "2024-05-01 13:45:09 UTC" and
// "13:45:09 UTC" for now.
std::string utc_timestamp();
std::string utc_time_of_day();

// How much larger than at 96 dots per inch the window draws (Xft.dpi / 96, at least 1): every
// size in pixels goes through scaled(). Set once, before the window is built.
double ui_scale();
void set_ui_scale(double scale);
// The scale for a display's Xft.dpi (`dpi` as text, or null): 1 without one.
double ui_scale_for_dpi(const char* dpi);
int scaled(int pixels);

// What the window keeps between starts, one small file per kind in
// $XDG_CONFIG_HOME/respondesk/ (else ~/.config/respondesk/): reading gives nothing when the file
// is missing or unreadable; writing replaces it whole (or silently does nothing).
std::optional<std::string> read_remembered(const char* name);
void write_remembered(const char* name, std::string_view text);

// Page captions are the word and two tab characters; the tabs take the top 30 pixels.
inline constexpr int tab_caption_height = 30;

}  // namespace respondo::console
