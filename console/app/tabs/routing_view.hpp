// The Routing page: one row per configured URL path, in byte order, with what the path answers:
// a data file (with a button that opens it in the desktop's default application), an inline
// text, or a bare status.
#pragma once

#include <string>
#include <string_view>
#include <vector>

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

struct RouteRow {
  Flex* row;
  Fl_Output* path;
  Flex* rule_part;
  Fl_Output* rule;
  Fl_Button* open_button;  // file rules only, else null
};

struct RoutingView {
  Flex* page;
  Fl_Scroll* scroll;
  Flex* list;
  std::vector<RouteRow> rows;
};

// Rows never get thinner than this: with many paths the list grows and scrolls instead.
inline constexpr int route_row_min_height = 30;

// What a rule answers, as its row shows it: kind, status, then its headers and extra wait; for
// a collection's path, its methods, the collection and its seed.
std::string rule_text(const Route& rule);

// Builds the page inside the current Fl_Tabs. After every restart it shows the paths the new
// engine answers.
RoutingView build_routing_view(const Routes& routes);

}  // namespace respondo::console
