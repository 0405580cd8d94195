// The Server page: the engine's log as it arrives, in colour, and its export. Also the two
// terminal behaviours the Client page shares: copy-on-click and export.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <FL/Fl_Box.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Input.H>
#include <FL/Fl_Native_File_Chooser.H>
#include <boost/asio/any_io_executor.hpp>

#include "console/app/widgets/flex.hpp"
#include "console/app/widgets/terminal.hpp"
#include "engine/lib/log_sink.hpp"

namespace respondo::console {

inline constexpr const char* server_export_name = "respondesk-server.log";
// Rows the Server page keeps above the visible ones.
inline constexpr int server_history_rows = 10000;

// A terminal where a mouse press first copies the current selection (or an empty text) to the
// clipboard and clears it, then starts the terminal's own selection handling.
class CopyOnClickTerminal : public Terminal {
 public:
  using Terminal::Terminal;
  int handle(int event) override;
};

inline constexpr const char* client_export_name = "respondesk-client.log";

// The save dialog of a terminal export: in the working directory, titled for what it saves.
std::unique_ptr<Fl_Native_File_Chooser> make_save_dialog(const char* preset_name);
const char* export_dialog_title(const char* preset_name);

// Where to export: the path chosen in the save dialog, nothing when it was cancelled or failed.
// When RESPONDESK_EXPORT_DIR is set (automated runs), that directory joined with the preset
// name, without showing the dialog.
std::optional<std::string> choose_export_path(const char* preset_name);

// Writes the terminal's plain text to the path, creating or replacing the file. On failure the
// system's error text goes to standard error and false is returned.
bool export_terminal_to(const Terminal& terminal, const std::string& path);

// The Export buttons' action, on the UI thread.
void export_terminal(const Terminal& terminal, const char* preset_name);

// A tool bar above a terminal: a row of buttons, begun as the current group (end() it).
inline constexpr int tool_bar_height = 30;
Flex* begin_tool_bar();
// The Export button of a tool bar, for `terminal`.
Fl_Button* add_export_button(Fl_Callback* on_export, Terminal* terminal);

// The tools in the bar above the Server log: search with its match count, Pause
// (the view stays where it is while lines keep arriving) and Follow, Clear, and the summary of
// the latest start, which a burst may have pushed out of the history.
struct ServerTools {
  Fl_Box* matches;
  Fl_Input* search;
  Fl_Button* pause;
  Fl_Button* clear;
  Fl_Button* summary;
};

struct ServerTab {
  Flex* page;
  CopyOnClickTerminal* terminal;
  Fl_Button* export_button;
  ServerTools tools;
};

// Highlights the match of `needle` before `before` (the last one when `before` is past the end),
// wrapping around, and shows it; returns the number of matches and the highlighted one's index
// from the end (1 is the newest), or {0, 0}.
struct SearchResult {
  int count = 0;
  int from_end = 0;
};
SearchResult highlight_match(Terminal& terminal, const std::string& needle, int before);
// The same towards the newer end: the first match after `after`, wrapping around.
SearchResult highlight_newer_match(Terminal& terminal, const std::string& needle, int after);

// The Server page's search field, when `page` is the Server page.
Fl_Input* server_search_field(Fl_Widget* page);

// The lines of the latest start, from the first one after a (re)start up to the greeting.
std::string latest_start_text();
// Called as an engine (re)starts, before it logs anything: its lines make the next summary.
void server_log_starts_anew();

// Builds the page inside the current Fl_Tabs and starts the log reader on `executor`.
ServerTab build_server_tab(std::shared_ptr<LogChannel> log_receiver,
                           const boost::asio::any_io_executor& executor);

}  // namespace respondo::console
