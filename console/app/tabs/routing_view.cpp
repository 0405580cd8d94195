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

// Keeps the list as large as the scroll area, and taller (scrolling) when its rows would
// otherwise get thinner than a line of text.
class RouteScroll : public Fl_Scroll {
 public:
  explicit RouteScroll(const Rect& area) : Fl_Scroll(area.x, area.y, area.w, area.h) {}

  void resize(int X, int Y, int W, int H) override {
    Fl_Scroll::resize(X, Y, W, H);
    fit_list();
  }

  void fit_list() {
    if (!list_) return;
    const int rows = list_->children();
    const int needed = rows * route_row_min_height + std::max(0, rows - 1) * list_->gap();
    int width = w();
    int height = h();
    if (needed > height) {
      height = needed;
      width = std::max(0, width - (scrollbar_size() ? scrollbar_size() : Fl::scrollbar_size()));
    }
    scroll_to(0, 0);
    list_->resize(x(), y(), width, height);
  }

  ~RouteScroll() override {
    if (listener_) EngineStatus::shared().forget(listener_);
  }

  Flex* list_ = nullptr;
  int listener_ = 0;
};

class OpenButton : public Fl_Button {
 public:
  explicit OpenButton(std::string path) : Fl_Button(0, 0, 10, 15), path_(std::move(path)) {
    color(FL_BLUE);
    callback(on_press);
  }

 private:
  static void on_press(Fl_Widget* button, void*) {
    open_data_file(static_cast<OpenButton*>(button)->path_);
  }
  std::string path_;
};

// A row flex that takes its size from the flex around it.
Flex* plain_flex() {
  auto* flex = new Flex(0, 0, 0, 0);
  flex->type(Flex::ROW);
  flex->gap(5);
  return flex;
}

RouteRow build_row(const Route& rule) {
  const std::string& url_path = rule.url_path;
  const Rect area = fill_current_group();
  auto* row = new Flex(area.x, area.y, area.w, area.h);
  row->type(Flex::ROW);
  row->gap(10);

  auto* path_part = plain_flex();
  auto* path = new Fl_Output(0, 0, 0, 0);
  path->value(url_path.data(), static_cast<int>(url_path.size()));
  path_part->end();

  auto* rule_part = plain_flex();
  auto* rule_output = new Fl_Output(0, 0, 140, 30);
  rule_output->color(FL_BACKGROUND_COLOR);
  OpenButton* open_button = nullptr;
  const std::string shown = rule_text(rule);
  if (rule.src && !rule.src->empty()) {
    rule_output->textcolor(FL_BLUE);
    open_button = new OpenButton(open_target(rule));
    rule_part->fixed(open_button, 10);
  }
  rule_output->value(shown.data(), static_cast<int>(shown.size()));
  // The field is narrow: the whole rule on hovering.
  rule_output->copy_tooltip(shown.c_str());
  rule_part->fixed(rule_output, 280);
  rule_part->end();
  row->fixed(rule_part, 300);
  row->end();
  return {row, path, rule_part, rule_output, open_button};
}

// Rows for the paths, in byte order, into the current group.
void fill_list(const Routes& routes, std::vector<RouteRow>& rows) {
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

std::string open_target(const Route& rule) {
  if (!rule.src) return {};
  const std::string& src = *rule.src;
  const std::size_t at = first_placeholder(src, capture_names(rule.url_path));
  if (at == std::string::npos) return src;
  const std::size_t slash = src.rfind('/', at);
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : src.substr(0, slash);
}

std::string rule_text(const Route& rule) {
  std::string shown;
  if (!rule.method.empty()) shown = rule.method + " ";
  if (!rule.source.empty()) {
    // "openapi api.yaml listPets": "[openapi] 200 api.yaml listPets"
    const auto space = std::min(rule.source.find(' '), rule.source.size());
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
      shown += " " + std::to_string(static_cast<int>(rule.fault_rate * 100.0 + 0.5)) + "%";
    }
  }
  return shown;
}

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
    std::thread([command = opener_command(path)] { run_command(command); }).detach();
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "cannot start the opener: %s\n", e.what());
  }
}

RoutingView build_routing_view(const Routes& routes) {
  const Rect area = fill_current_group();
  auto* page = new Flex(area.x, area.y, area.w, area.h, "Routing\t\t");
  page->type(Flex::ROW);
  page->gap(5);

  auto* scroll = new RouteScroll(fill_current_group());
  const Rect list_area = fill_current_group();
  auto* list = new Flex(list_area.x, list_area.y, list_area.w, list_area.h);
  list->type(Flex::COLUMN);
  list->gap(10);

  RoutingView view{page, scroll, list, {}};
  fill_list(routes, view.rows);
  list->end();
  scroll->end();
  scroll->list_ = list;
  scroll->fit_list();
  page->end();

  // Every start reads the file again: show the paths the running engine answers.
  scroll->listener_ = EngineStatus::shared().listen([scroll, list](const EngineEvent& event) {
    if (event.state != EngineState::listening || event.reload_failed) return;
    list->clear();
    list->begin();
    std::vector<RouteRow> rows;
    fill_list(event.routes, rows);
    list->end();
    scroll->fit_list();
    scroll->redraw();
  });
  return view;
}

}  // namespace respondo::console
