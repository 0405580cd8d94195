// The Routing page: a table with one row per configured URL path (per method of a method
// table), in byte order, with what the path answers: a data file (with an Open button that
// opens it in the desktop's default application), an inline text, or a bare status; its status,
// headers and timing. Without rules, a line says where the answers come from instead.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <FL/Fl_Box.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Output.H>
#include <FL/Fl_Scroll.H>

#include "console/app/widgets/flex.hpp"
#include "engine/lib/routes.hpp"

namespace respondo::console {

// The text as one word for the POSIX shell, whatever characters it holds.
std::string shell_quoted(std::string_view text);

// The shell command that opens a data file with the desktop's opener.
std::string opener_command(const std::string& path);

// What a row's open button opens: the rule's file; for a path template whose file name takes
// the path's captures ("data/users/{id}.json"), the folder those files lie in, since the name
// itself is no file.
std::string open_target(const Route& rule);

// Runs the opener on a thread of its own and forgets it: an opener may wait for the application
// it started, and the window must not wait with it.
void open_data_file(const std::string& path);

// The table's columns, left to right.
inline constexpr const char* route_columns[] = {"Method",  "Path",   "Answer", "Status",
                                                "Headers", "Timing", ""};

struct RouteRow {
  Flex* row;
  Fl_Output* method;
  Fl_Output* path;
  Fl_Output* rule;  // the answer
  Fl_Output* status;
  Fl_Output* headers;
  Fl_Output* timing;
  Fl_Button* open_button;  // file rules only, else null
};

struct RoutingView {
  Flex* page;
  Flex* header;  // the column titles
  Fl_Scroll* scroll;
  Flex* list;
  std::vector<RouteRow> rows;
  Fl_Box* empty;  // shown while there is no rule
};

// Every row is this high; with many paths the list scrolls.
inline constexpr int route_row_height = 28;

// A rule as one line: kind, status, then its headers and timing (the row's tooltip); for a
// collection's path, its methods, the collection and its seed.
std::string rule_text(const Route& rule);
// The row's cells: what the rule answers with ("file data/a.json", "text {...}", "status
// only"), its headers, its timing and fault.
std::string answer_text(const Route& rule);
std::string headers_text(const Route& rule);
std::string timing_text(const Route& rule);

// Shown in place of the table when the engine has no rules.
inline constexpr const char* no_rules_text =
    "No URL path rules: the configuration answers from elsewhere (a dynamic data directory, "
    "a proxy, middleware or the greeting). Add rules under [url.paths] to see them here.";

// Builds the page inside the current Fl_Tabs. After every restart it shows the paths the new
// engine answers.
RoutingView build_routing_view(const Routes& routes);

}  // namespace respondo::console
