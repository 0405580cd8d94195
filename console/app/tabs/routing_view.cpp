/*
 * Builds a scrollable table of routes in nested FLTK groups and turns each Route into display
 * strings for its cells and tooltips. Rows are made from sorted pointers to the routes, and the
 * cells receive finished strings. A listener on the shared engine status clears and refills the
 * same list widget when the engine reports a successful start, then has the scroll area measure it
 * again. Widgets join whichever group is current, so the order of begin, construction and end
 * decides the layout. The Open button takes a separate path: a route gives a target, which is
 * quoted into a shell command and run on a detached thread.
 */
#include "console/app/tabs/routing_view.hpp"

#include <algorithm>
#include <cstdio>
#include <system_error>
#include <thread>
#include <utility>

#include <FL/Enumerations.H>
#include <FL/Fl.H>

#include "console/app/engine_status.hpp"
#include "console/app/tabs/client_tab.hpp"
#include "console/app/ui.hpp"

namespace respondo::console {

namespace {

// Keeps the list as wide as the scroll area (less its scroll bar when the rows need one) and as
// high as its rows.
class RouteScroll : public Fl_Scroll {
 public:
  explicit RouteScroll(const Rect& area) : Fl_Scroll(area.x, area.y, area.w, area.h) {
    type(Fl_Scroll::VERTICAL);
  }

  // Fl_Scroll::resize moves and may resize the children itself, so the list is fitted afterwards,
  // not before.
  void resize(int X, int Y, int W, int H) override {
    Fl_Scroll::resize(X, Y, W, H);
    fit_list();
  }

  // Does nothing until list_ is set, because a resize can arrive while the page is still being
  // built. It must be called again whenever rows are added or removed, since the height comes from
  // the child count.
  void fit_list() {
    if (!list_) return;
    const int rows = list_->children();
    // There is one gap fewer than there are rows: with a row height of 28 and a gap of 2, three
    // rows need 3 * 28 + 2 * 2 = 88. The max keeps an empty list from counting a gap of -1.
    const int needed = rows * scaled(route_row_height) + std::max(0, rows - 1) * list_->gap();
    int width = w();
    if (needed > h()) {
      // In FLTK a scrollbar_size() of 0 on the widget means that the global size applies.
      width = std::max(0, width - (scrollbar_size() ? scrollbar_size() : Fl::scrollbar_size()));
    }
    // Children of an Fl_Scroll are placed at their scrolled position. Going back to the top first
    // makes x(), y() the right origin for the list; the price is that each fit loses the scroll
    // position.
    scroll_to(0, 0);
    list_->resize(x(), y(), width, std::max(needed, 1));
    if (empty_) {
      empty_->resize(x() + 10, y() + 10, std::max(0, w() - 20), std::max(0, h() - 20));
      if (rows == 0) {
        empty_->show();
      } else {
        empty_->hide();
      }
    }
  }

  // The listener holds raw pointers to this widget and its list. It is withdrawn here, before the
  // base destructor deletes the children.
  ~RouteScroll() override {
    if (listener_) EngineStatus::shared().forget(listener_);
  }

  Flex* list_ = nullptr;
  Fl_Box* empty_ = nullptr;
  // 0 stands for no registration, and the destructor then has nothing to withdraw.
  int listener_ = 0;
};

// Keeps its own copy of the path, so a click doesn't depend on the Route the row was built from.
class OpenButton : public Fl_Button {
 public:
  explicit OpenButton(std::string path) : Fl_Button(0, 0, 56, 24, "Open"), path_(std::move(path)) {
    labelsize(scaled(12));
    tooltip("Open the file in its application");
    callback(on_press);
  }

 private:
  static void on_press(Fl_Widget* button, void*) {
    open_data_file(static_cast<OpenButton*>(button)->path_);
  }
  std::string path_;
};

// The widths of the fixed columns (method, status, headers, timing, open); path and answer
// share the rest.
constexpr int column_widths[] = {64, 0, 0, 48, 96, 120, 58};

// The new Flex becomes the current group, so widgets made next land in it. The caller must call
// end() when the row is full.
Flex* table_row(const Rect& area) {
  auto* row = new Flex(area.x, area.y, area.w, scaled(route_row_height));
  row->type(Flex::ROW);
  row->gap(4);
  return row;
}

// The column is an index into column_widths. A width of 0 leaves the cell unfixed, so it shares
// the space the fixed cells leave over.
Fl_Output* cell(Flex* row, int column, const std::string& text, const std::string& tip) {
  auto* output = new Fl_Output(0, 0, 10, scaled(route_row_height));
  output->box(FL_FLAT_BOX);
  output->color(FL_BACKGROUND2_COLOR);
  output->textsize(scaled(12));
  output->value(text.data(), static_cast<int>(text.size()));
  // A narrow cell: the whole rule on hovering.
  output->copy_tooltip(tip.c_str());
  if (column_widths[column] > 0) row->fixed(output, scaled(column_widths[column]));
  return output;
}

RouteRow build_row(const Route& rule) {
  auto* row = table_row(fill_current_group());
  const std::string whole = rule.url_path + "  " + rule_text(rule);
  RouteRow built{row, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  built.method = cell(row, 0, rule.method.empty() ? "any" : rule.method, whole);
  built.path = cell(row, 1, rule.url_path, whole);
  built.rule = cell(row, 2, answer_text(rule), whole);
  // A collection answers with the status of each operation.
  built.status = cell(row, 3, rule.collection.empty() ? std::to_string(rule.code) : "", whole);
  built.headers = cell(row, 4, headers_text(rule), whole);
  built.timing = cell(row, 5, timing_text(rule), whole);
  if (rule.src && !rule.src->empty()) {
    built.rule->textcolor(FL_BLUE);
    built.open_button = new OpenButton(open_target(rule));
    row->fixed(built.open_button, scaled(column_widths[6]));
  } else {
    // An empty box holds the place of the button; without it the flexible cells would grow and no
    // longer line up with the titles.
    row->fixed(new Fl_Box(0, 0, 10, scaled(route_row_height)), scaled(column_widths[6]));
  }
  row->end();
  return built;
}

// Rows for the paths, in byte order, into the current group.
void fill_list(const Routes& routes, std::vector<RouteRow>& rows) {
  // Sorting pointers avoids copying the routes. They are used only during this call, while the
  // caller's container is alive.
  std::vector<const Route*> sorted;
  sorted.reserve(routes.size());
  for (const Route& route : routes) sorted.push_back(&route);
  std::sort(sorted.begin(), sorted.end(), [](const Route* a, const Route* b) {
    // std::string compares as unsigned bytes; the methods of one path stay together.
    if (a->url_path != b->url_path) return a->url_path < b->url_path;
    return a->method < b->method;
  });
  rows.clear();
  rows.reserve(sorted.size());
  for (const Route* route : sorted) rows.push_back(build_row(*route));
}

}  // namespace

namespace {

// The capture names of a path template: its "{name}" segments, and "*" for a trailing "/*".
std::vector<std::string_view> capture_names(std::string_view url_path) {
  std::vector<std::string_view> names;
  std::size_t begin = 0;
  while (begin <= url_path.size()) {
    const std::size_t end = std::min(url_path.find('/', begin), url_path.size());
    const std::string_view segment = url_path.substr(begin, end - begin);
    if (segment.size() > 2 && segment.front() == '{' && segment.back() == '}') {
      names.push_back(segment.substr(1, segment.size() - 2));
    }
    begin = end + 1;
  }
  if (url_path.ends_with("/*")) names.push_back("*");
  return names;
}

// Where the first of `names` as "{name}" begins in `src`, or npos.
std::size_t first_placeholder(std::string_view src, const std::vector<std::string_view>& names) {
  // After a name that doesn't match, the search resumes one character past the brace, not past the
  // closing one. In "{x{id}" the first try reads "x{id", the second finds "id" at 2.
  for (std::size_t open = src.find('{'); open != std::string_view::npos;
       open = src.find('{', open + 1)) {
    const std::size_t close = src.find('}', open + 1);
    if (close == std::string_view::npos) break;
    const std::string_view name = src.substr(open + 1, close - open - 1);
    if (std::find(names.begin(), names.end(), name) != names.end()) return open;
  }
  return std::string_view::npos;
}

}  // namespace

// Only placeholders named by the URL path count; other braces are taken as part of a real file
// name. For "/users/{id}", "data/users/{id}.json" has its placeholder at 11 and the last slash
// before it at 10, giving "data/users". "{id}.json" gives "." and "/{id}.json" gives "/".
std::string open_target(const Route& rule) {
  if (!rule.src) return {};
  const std::string& src = *rule.src;
  const std::size_t at = first_placeholder(src, capture_names(rule.url_path));
  if (at == std::string::npos) return src;
  const std::size_t slash = src.rfind('/', at);
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : src.substr(0, slash);
}

namespace {

// Templates, sequences and scenarios, after what the rule answers with.
std::string dynamic_marks(const Route& rule) {
  std::string shown;
  if (rule.templated) shown += "  template";
  if (rule.sequence > 0) {
    shown += "  sequence: " + std::to_string(rule.sequence) +
             (rule.sequence_cycle ? " (cycle)" : " (then the last)");
  }
  if (!rule.scenario.empty()) shown += "  scenario: " + rule.scenario;
  if (!rule.to_state.empty()) shown += " -> " + rule.to_state;
  return shown;
}

}  // namespace

// The first kind that applies wins: collection, source, file, text, bare status. A collection
// returns early, without a status code, headers or timing.
std::string rule_text(const Route& rule) {
  if (!rule.collection.empty()) {
    std::string shown = rule.method + " [collection] " + rule.collection;
    if (rule.src && !rule.src->empty()) shown += "  seed: " + *rule.src;
    return shown;
  }
  std::string shown;
  if (!rule.method.empty()) shown = rule.method + " ";
  if (!rule.source.empty()) {
    // "openapi api.yaml listPets": "[openapi] 200 api.yaml listPets"
    const auto space = std::min(rule.source.find(' '), rule.source.size());
    // Without a space in the source, the position is its size, so the whole source goes in the
    // brackets and the last substr is empty.
    shown += "[" + rule.source.substr(0, space) + "] " + std::to_string(rule.code) +
             rule.source.substr(space);
  } else if (rule.src && !rule.src->empty()) {
    shown += "[file] " + std::to_string(rule.code) + " " + *rule.src;
  } else if (rule.text) {
    shown += "[data] " + std::to_string(rule.code) + " " + *rule.text;
  } else {
    shown += "[http status] " + std::to_string(rule.code);
  }
  if (!rule.headers.empty()) {
    shown += "  headers:";
    for (const auto& id : rule.headers) shown += " " + id;
  }
  if (rule.wait_more > 0) shown += "  wait: +" + std::to_string(rule.wait_more) + " ms";
  if (rule.wait_jitter > 0) shown += "  jitter: 0.." + std::to_string(rule.wait_jitter) + " ms";
  if (!rule.fault.empty()) {
    shown += "  fault: " + rule.fault;
    if (rule.fault_rate < 1.0) {
      // Adding 0.5 before the cast rounds to the nearest percent: 0.125 becomes 13.0 and shows as
      // 13%. A rate of 1.0 shows no percentage.
      shown += " " + std::to_string(static_cast<int>(rule.fault_rate * 100.0 + 0.5)) + "%";
    }
  }
  return shown + dynamic_marks(rule);
}

// Within single quotes the shell treats only the closing quote specially. Each quote in the text
// therefore closes the word, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
// Empty text still yields a word, ''.
std::string shell_quoted(std::string_view text) {
  std::string quoted = "'";
  for (const char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  quoted += '\'';
  return quoted;
}

std::string opener_command(const std::string& path) {
  // The opener would take a leading "-" for an option; "./" names the same file.
  return "xdg-open " + shell_quoted(path.starts_with('-') ? "./" + path : path);
}

void open_data_file(const std::string& path) {
  // No file name holds a NUL byte, and the shell would see the path end there.
  if (path.find('\0') != std::string::npos) return;
  try {
    // The command is built and moved into the lambda before the thread starts, so the thread never
    // refers to path, whose button may be gone by then. The catch covers a thread that can't be
    // started.
    std::thread([command = opener_command(path)] { run_command(command); }).detach();
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "cannot start the opener: %s\n", e.what());
  }
}

std::string answer_text(const Route& rule) {
  if (!rule.source.empty()) return rule.source;  // "openapi api.yaml listPets"
  if (!rule.collection.empty()) {
    std::string shown = "collection " + rule.collection;
    if (rule.src && !rule.src->empty()) shown += ", seed " + *rule.src;
    return shown;
  }
  if (rule.src && !rule.src->empty()) return "file " + *rule.src + dynamic_marks(rule);
  // An inline text counts even when it is empty, whereas a file needs a non-empty name.
  if (rule.text) return "text " + *rule.text + dynamic_marks(rule);
  return "status only" + dynamic_marks(rule);
}

std::string headers_text(const Route& rule) {
  std::string shown;
  for (const auto& id : rule.headers) shown += (shown.empty() ? "" : " ") + id;
  return shown;
}

// Parts are joined with commas, and absent ones leave no trace: a wait of 200, a jitter of 50 and
// a fault "drop" at 0.25 give "+200 ms, jitter 0..50 ms, drop 25%".
std::string timing_text(const Route& rule) {
  std::string shown;
  auto add = [&](const std::string& part) { shown += (shown.empty() ? "" : ", ") + part; };
  if (rule.wait_more > 0) add("+" + std::to_string(rule.wait_more) + " ms");
  if (rule.wait_jitter > 0) add("jitter 0.." + std::to_string(rule.wait_jitter) + " ms");
  if (!rule.fault.empty()) {
    std::string fault = rule.fault;
    if (rule.fault_rate < 1.0) {
      fault += " " + std::to_string(static_cast<int>(rule.fault_rate * 100.0 + 0.5)) + "%";
    }
    add(fault);
  }
  return shown;
}

RoutingView build_routing_view(const Routes& routes) {
  const Rect area = fill_current_group();
  auto* page = new Flex(area.x, area.y, area.w, area.h, "Routing\t\t");
  page->type(Flex::ROW);
  page->gap(5);

  const Rect inner = fill_current_group();
  auto* column = new Flex(inner.x, inner.y, inner.w, inner.h);
  column->type(Flex::COLUMN);
  column->gap(2);

  // The column titles, as wide as the cells below them.
  auto* header = table_row(fill_current_group());
  // The 7 must match the number of entries in both route_columns and column_widths.
  for (int i = 0; i < 7; ++i) {
    auto* title = new Fl_Box(0, 0, 10, route_row_height, route_columns[i]);
    title->labelfont(FL_HELVETICA_BOLD);
    title->labelsize(scaled(12));
    title->align(FL_ALIGN_LEFT | FL_ALIGN_INSIDE);
    if (column_widths[i] > 0) header->fixed(title, scaled(column_widths[i]));
  }
  header->end();
  column->fixed(header, scaled(route_row_height));

  auto* scroll = new RouteScroll(fill_current_group());
  const Rect list_area = fill_current_group();
  auto* list = new Flex(list_area.x, list_area.y, list_area.w, list_area.h);
  list->type(Flex::COLUMN);
  list->gap(2);

  RoutingView view{page, header, scroll, list, {}, nullptr};
  // Has to run while the list is the current group, since the rows attach themselves to it.
  fill_list(routes, view.rows);
  list->end();
  // Created after list->end(), so it belongs to the scroll area. Inside the list it would be
  // counted as a row.
  auto* empty = new Fl_Box(list_area.x, list_area.y, list_area.w, list_area.h, no_rules_text);
  empty->align(FL_ALIGN_LEFT | FL_ALIGN_TOP | FL_ALIGN_INSIDE | FL_ALIGN_WRAP);
  empty->labelsize(14);
  view.empty = empty;
  scroll->end();
  scroll->list_ = list;
  scroll->empty_ = empty;
  scroll->fit_list();
  column->end();
  page->end();

  // Every start reads the file again: show the paths the running engine answers.
  scroll->listener_ = EngineStatus::shared().listen([scroll, list](const EngineEvent& event) {
    // Other states and failed reloads leave the rows on screen as they are.
    if (event.state != EngineState::listening || event.reload_failed) return;
    list->clear();
    // clear() has deleted the old row widgets; begin() makes the list current again so that the
    // new rows go into it.
    list->begin();
    std::vector<RouteRow> rows;
    fill_list(event.routes, rows);
    list->end();
    scroll->fit_list();
    // The new rows may need exactly the same size as the old ones, so a repaint is asked for
    // explicitly.
    scroll->redraw();
  });
  return view;
}

}  // namespace respondo::console
