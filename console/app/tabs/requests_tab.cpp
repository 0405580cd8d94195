#include "console/app/tabs/requests_tab.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <optional>
#include <utility>

#include <FL/Fl.H>
#include <FL/Fl_Tabs.H>
#include <FL/fl_draw.H>

#include "console/app/engine_status.hpp"
#include "console/app/tabs/client_tab.hpp"
#include "console/app/tabs/routing_view.hpp"
#include "console/app/tabs/server_tab.hpp"
#include "console/app/ui.hpp"
#include "engine/lib/utf8.hpp"

namespace respondo::console {

namespace {

constexpr const char* column_titles[] = {"Time (UTC)", "Method", "Path",  "Status",
                                         "Duration",   "Size",   "Source"};
constexpr int column_count = 7;
// Every column but the path's keeps its width; the path takes the rest.
constexpr int column_widths[] = {96, 70, 0, 56, 80, 80, 150};
constexpr int path_column = 2;

std::string time_of_day(std::int64_t time_us) {
  const std::time_t seconds = static_cast<std::time_t>(time_us / 1'000'000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[32];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03d", utc.tm_hour, utc.tm_min, utc.tm_sec,
                static_cast<int>((time_us / 1000) % 1000));
  return text;
}

std::string duration_text(std::int64_t us) {
  char text[32];
  if (us < 1000) {
    std::snprintf(text, sizeof text, "%d us", static_cast<int>(us));
  } else if (us < 10'000'000) {
    std::snprintf(text, sizeof text, "%.1f ms", static_cast<double>(us) / 1000.0);
  } else {
    std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(us) / 1e6);
  }
  return text;
}

std::string size_text(std::size_t bytes) {
  char text[32];
  if (bytes < 10'000) {
    std::snprintf(text, sizeof text, "%zu B", bytes);
  } else if (bytes < 10'000'000) {
    std::snprintf(text, sizeof text, "%.1f KiB", static_cast<double>(bytes) / 1024.0);
  } else {
    std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / 1048576.0);
  }
  return text;
}

std::string source_text(const RequestRecord& record) {
  std::string source = record.source.empty() ? "-" : record.source;
  if (!record.suggestions.empty()) source += " (did you mean " + record.suggestions.front() + "?)";
  return source;
}

std::string cell_text(const RequestRecord& record, int column) {
  switch (column) {
    case 0:
      return time_of_day(record.time_us);
    case 1:
      return record.method;
    case 2:
      return record.target;
    case 3:
      return record.status ? std::to_string(record.status) : "-";
    case 4:
      return duration_text(record.duration_us);
    case 5:
      return size_text(record.response_body_size);
    case 6:
      return source_text(record);
    default:
      return {};
  }
}

Fl_Color status_colour(unsigned status) {
  if (status >= 500 || status == 0) return fl_rgb_color(200, 0, 0);
  if (status >= 400) return fl_rgb_color(200, 110, 0);
  if (status >= 300) return fl_rgb_color(0, 90, 200);
  return fl_rgb_color(0, 130, 0);
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string header_value(const std::vector<std::pair<std::string, std::string>>& headers,
                         std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (lower(key) == name) return value;
  }
  return {};
}

std::string pretty_json(std::string_view text) {
  std::string out;
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  auto newline = [&] {
    out += '\n';
    out.append(static_cast<std::size_t>(std::max(depth, 0)) * 2, ' ');
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      out += c;
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        out += c;
        break;
      case '{':
      case '[': {
        out += c;
        // An empty object or array stays on its line.
        std::size_t next = text.find_first_not_of(" \t\r\n", i + 1);
        if (next != std::string_view::npos && (text[next] == '}' || text[next] == ']')) {
          out += text[next];
          i = next;
        } else {
          ++depth;
          newline();
        }
        break;
      }
      case '}':
      case ']':
        --depth;
        newline();
        out += c;
        break;
      case ',':
        out += c;
        newline();
        break;
      case ':':
        out += ": ";
        break;
      case ' ':
      case '\t':
      case '\r':
      case '\n':
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string hex_preview(std::string_view bytes) {
  std::string out;
  const std::size_t shown = std::min<std::size_t>(bytes.size(), 256);
  for (std::size_t row = 0; row < shown; row += 16) {
    char line[96];
    int n = std::snprintf(line, sizeof line, "%04zx  ", row);
    std::string ascii;
    for (std::size_t i = row; i < row + 16; ++i) {
      if (i < shown) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        n += std::snprintf(line + n, sizeof line - static_cast<std::size_t>(n), "%02x ", b);
        ascii += (b >= 0x20 && b < 0x7f) ? static_cast<char>(b) : '.';
      } else {
        n += std::snprintf(line + n, sizeof line - static_cast<std::size_t>(n), "   ");
      }
    }
    out += line;
    out += " " + ascii + "\n";
  }
  return out;
}

class RequestsPage;

class RequestTable : public Fl_Table_Row {
 public:
  RequestTable(int X, int Y, int W, int H) : Fl_Table_Row(X, Y, W, H) {
    cols(column_count);
    col_header(1);
    col_resize(1);
    row_height_all(scaled(22));
    col_header_height(scaled(24));
    type(SELECT_SINGLE);
    color(fl_rgb_color(225, 235, 250));
    end();
  }
  void resize(int X, int Y, int W, int H) override {
    Fl_Table_Row::resize(X, Y, W, H);
    fit_columns();
  }
  void fit_columns() {
    int fixed = 0;
    for (int c = 0; c < column_count; ++c) {
      if (c != path_column) {
        col_width(c, scaled(column_widths[c]));
        fixed += scaled(column_widths[c]);
      }
    }
    const int bar = Fl::scrollbar_size();
    col_width(path_column, std::max(scaled(80), w() - fixed - bar - 4));
  }

  RequestsPage* page_ = nullptr;

 protected:
  void draw_cell(TableContext context, int R, int C, int X, int Y, int W, int H) override;
};

class RequestsPage : public Flex {
 public:
  RequestsPage(const Rect& area) : Flex(area.x, area.y, area.w, area.h, "Requests\t\t") {}
  ~RequestsPage() override {
    Fl::remove_timeout(on_tick, this);
    clear();
    delete detail_buffer_;
  }

  static void on_tick(void* self) {
    static_cast<RequestsPage*>(self)->refresh();
    Fl::repeat_timeout(0.25, on_tick, self);
  }

  void refresh() {
    std::vector<RequestRecord> arrived = RequestFeed::shared().take();
    if (arrived.empty()) return;
    for (auto& record : arrived) {
      kept_bytes_ += body_bytes(record);
      records_.push_back(std::move(record));
      ++last_serial_;
      if (paused_) ++new_while_paused_;
    }
    while (records_.size() > request_rows_limit ||
           (kept_bytes_ > request_body_budget && records_.size() > 1)) {
      kept_bytes_ -= body_bytes(records_.front());
      records_.pop_front();
      ++first_serial_;
    }
    if (paused_) {
      news_text_ = std::to_string(new_while_paused_) + " new";
      parts_.news->label(news_text_.c_str());
      parts_.news->redraw();
      return;
    }
    apply_filters(true);
  }

  bool passes(const RequestRecord& record) const {
    const int wanted = parts_.status_filter->value();  // 0 all, 1..4 class 2..5, 5 none
    if (wanted >= 1 && wanted <= 4 && record.status / 100 != static_cast<unsigned>(wanted + 1)) {
      return false;
    }
    if (wanted == 5 && record.status != 0) return false;
    const std::string method = lower(parts_.method_filter->value());
    if (!method.empty() && lower(record.method) != method) return false;
    const std::string path = parts_.path_filter->value();
    if (!path.empty() && record.target.find(path) == std::string::npos) return false;
    return true;
  }

  void apply_filters(bool follow) {
    shown_.clear();
    for (std::size_t i = 0; i < records_.size(); ++i) {
      if (passes(records_[i])) shown_.push_back(first_serial_ + i);
    }
    parts_.table->rows(static_cast<int>(shown_.size()));
    // New rows take the table's own default height otherwise.
    parts_.table->row_height_all(scaled(22));
    if (follow && !shown_.empty()) parts_.table->row_position(static_cast<int>(shown_.size()) - 1);
    parts_.table->redraw();
  }

  const RequestRecord* record_at(int row) const {
    if (row < 0 || row >= static_cast<int>(shown_.size())) return nullptr;
    const std::uint64_t serial = shown_[static_cast<std::size_t>(row)];
    if (serial < first_serial_) return nullptr;
    return &records_[static_cast<std::size_t>(serial - first_serial_)];
  }

  void select(int row) {
    const RequestRecord* record = record_at(row);
    if (!record) return;
    selected_ = *record;
    parts_.table->select_all_rows(0);
    parts_.table->select_row(row, 1);
    const std::string text = request_detail(*record);
    detail_buffer_->text(text.c_str());
    for (auto* button : {parts_.copy_curl, parts_.run_again, parts_.copy_body}) button->activate();
  }

  void toggle_pause() {
    paused_ = !paused_;
    parts_.pause->label(paused_ ? "Follow" : "Pause");
    new_while_paused_ = 0;
    parts_.news->label("");
    if (!paused_) apply_filters(true);
    redraw();
  }

  std::string base_url() const {
    const EngineEvent now = EngineStatus::shared().current();
    return now.url.empty() ? "http://127.0.0.1" : now.url;
  }

  RequestsTab parts_{};
  Fl_Text_Buffer* detail_buffer_ = nullptr;
  std::deque<RequestRecord> records_;
  std::size_t kept_bytes_ = 0;
  std::uint64_t first_serial_ = 0;  // of records_.front()
  std::uint64_t last_serial_ = 0;
  std::vector<std::uint64_t> shown_;
  bool paused_ = false;
  int new_while_paused_ = 0;
  std::string news_text_;
  std::optional<RequestRecord> selected_;
};

void RequestTable::draw_cell(TableContext context, int R, int C, int X, int Y, int W, int H) {
  switch (context) {
    case CONTEXT_STARTPAGE:
      fl_font(FL_HELVETICA, scaled(12));
      return;
    case CONTEXT_COL_HEADER:
      fl_push_clip(X, Y, W, H);
      fl_draw_box(FL_THIN_UP_BOX, X, Y, W, H, FL_BACKGROUND_COLOR);
      fl_color(FL_BLACK);
      fl_font(FL_HELVETICA_BOLD, scaled(12));
      fl_draw(column_titles[C], X + 4, Y, W - 8, H, FL_ALIGN_LEFT);
      fl_pop_clip();
      return;
    case CONTEXT_CELL: {
      const RequestRecord* record = page_ ? page_->record_at(R) : nullptr;
      fl_push_clip(X, Y, W, H);
      fl_color(row_selected(R) ? fl_rgb_color(200, 220, 250) : FL_WHITE);
      fl_rectf(X, Y, W, H);
      if (record) {
        fl_font(C == 3 ? FL_HELVETICA_BOLD : FL_HELVETICA, scaled(12));
        fl_color(C == 3 ? status_colour(record->status) : FL_BLACK);
        fl_draw(cell_text(*record, C).c_str(), X + 4, Y, W - 8, H, FL_ALIGN_LEFT);
      }
      fl_color(fl_rgb_color(225, 225, 225));
      fl_line(X, Y + H - 1, X + W, Y + H - 1);
      fl_pop_clip();
      return;
    }
    default:
      return;
  }
}

RequestsPage* page_of(const RequestsTab& tab) {
  return dynamic_cast<RequestsPage*>(tab.page);
}

void on_filter(Fl_Widget*, void* page) {
  static_cast<RequestsPage*>(page)->apply_filters(false);
}

void on_pause(Fl_Widget*, void* page) {
  static_cast<RequestsPage*>(page)->toggle_pause();
}

void on_table(Fl_Widget* widget, void* page) {
  auto* table = static_cast<RequestTable*>(widget);
  if (table->callback_context() == Fl_Table::CONTEXT_CELL) {
    static_cast<RequestsPage*>(page)->select(table->callback_row());
  }
}

void copy_text(const std::string& text) {
  Fl::copy(text.c_str(), static_cast<int>(text.size()), 1, Fl::clipboard_plain_text);
  Fl::copy(text.c_str(), static_cast<int>(text.size()), 0, Fl::clipboard_plain_text);
}

void on_copy_curl(Fl_Widget*, void* self) {
  auto* page = static_cast<RequestsPage*>(self);
  if (page->selected_) copy_text(curl_command(*page->selected_, page->base_url()));
}

void on_copy_body(Fl_Widget*, void* self) {
  auto* page = static_cast<RequestsPage*>(self);
  if (page->selected_) copy_text(page->selected_->response_body);
}

void on_run_again(Fl_Widget*, void* self) {
  auto* page = static_cast<RequestsPage*>(self);
  if (!page->selected_) return;
  auto* tabs = dynamic_cast<Fl_Tabs*>(page->parent());
  if (!tabs) return;
  const std::string command = curl_command(*page->selected_, page->base_url());
  for (int i = 0; i < tabs->children(); ++i) {
    if (run_in_client_page(tabs->child(i), command)) {
      tabs->value(tabs->child(i));
      tabs->redraw();
      return;
    }
  }
}

Fl_Button* bar_button(Flex* bar, const char* label, Fl_Callback* callback, void* data, int width) {
  auto* button = new Fl_Button(0, 0, 10, scaled(24), label);
  button->color(FL_WHITE);
  button->labelsize(scaled(12));
  button->callback(callback, data);
  bar->fixed(button, scaled(width));
  return button;
}

}  // namespace

RequestFeed& RequestFeed::shared() {
  static auto* feed = new RequestFeed();
  return *feed;
}

void RequestFeed::add(RequestRecord record) {
  std::lock_guard lock(mutex_);
  pending_bytes_ += body_bytes(record);
  pending_.push_back(std::move(record));
  // Under a burst the oldest go: the page keeps no more than this anyway.
  while (pending_.size() > request_rows_limit ||
         (pending_bytes_ > request_body_budget && pending_.size() > 1)) {
    pending_bytes_ -= body_bytes(pending_.front());
    pending_.pop_front();
  }
}

std::vector<RequestRecord> RequestFeed::take() {
  std::deque<RequestRecord> taken;
  {
    std::lock_guard lock(mutex_);
    taken.swap(pending_);
    pending_bytes_ = 0;
  }
  return {std::make_move_iterator(taken.begin()), std::make_move_iterator(taken.end())};
}

void feed_requests_to_the_window() {
  observe_requests([](RequestRecord record) { RequestFeed::shared().add(std::move(record)); });
}

std::string curl_command(const RequestRecord& record, const std::string& base_url) {
  std::string command = "curl -sS -i";
  if (record.method != "GET") command += " -X " + shell_quoted(record.method);
  command += " " + shell_quoted(base_url + record.target);
  for (const auto& [name, value] : record.request_headers) {
    const std::string key = lower(name);
    // What curl sets itself, and HTTP/2's pseudo-headers.
    if (key == "host" || key == "content-length" || key == "connection" || key.starts_with(":")) {
      continue;
    }
    command += " -H " + shell_quoted(name + ": " + value);
  }
  if (!record.request_body.empty())
    command += " --data-binary " + shell_quoted(record.request_body);
  return command;
}

std::string body_preview(std::string_view body, std::size_t full_size, std::string_view type) {
  if (full_size == 0) return "(no body)\n";
  std::string shown;
  const bool text = is_valid_utf8(body) && body.find('\0') == std::string_view::npos;
  if (!text) {
    shown = "(binary, " + size_text(full_size) + "; the first bytes:)\n" + hex_preview(body);
  } else {
    const auto first = body.find_first_not_of(" \t\r\n");
    const bool json =
        lower(std::string(type)).find("json") != std::string::npos ||
        (first != std::string_view::npos && (body[first] == '{' || body[first] == '['));
    shown = json ? pretty_json(body) : std::string(body);
    if (!shown.empty() && shown.back() != '\n') shown += '\n';
  }
  if (body.size() < full_size) {
    shown += "(the first " + size_text(body.size()) + " of " + size_text(full_size) + ")\n";
  }
  return shown;
}

std::string request_detail(const RequestRecord& record) {
  std::string text = record.method + " " + record.target + " " + record.protocol + "\n";
  for (const auto& [name, value] : record.request_headers) text += name + ": " + value + "\n";
  text += "\n" + body_preview(record.request_body, record.request_body_size,
                              header_value(record.request_headers, "content-type"));
  text += "\n== ";
  text += record.status ? std::to_string(record.status) : std::string("no answer");
  text += "  (" + duration_text(record.duration_us) + ", " + source_text(record) + ")\n";
  for (const auto& [name, value] : record.response_headers) text += name + ": " + value + "\n";
  text += "\n" + body_preview(record.response_body, record.response_body_size,
                              header_value(record.response_headers, "content-type"));
  return text;
}

RequestsTab build_requests_tab() {
  auto* page = new RequestsPage(fill_current_group());
  page->type(Flex::ROW);
  page->gap(5);
  const Rect inner = fill_current_group();
  auto* column = new Flex(inner.x, inner.y, inner.w, inner.h);
  column->type(Flex::COLUMN);
  column->gap(2);

  RequestsTab tab{};
  tab.page = page;
  auto* bar = begin_tool_bar();
  auto bar_label = [&](const char* text, int width) {
    auto* label = new Fl_Box(0, 0, 10, scaled(24), text);
    label->labelcolor(FL_WHITE);
    label->labelsize(scaled(12));
    label->align(FL_ALIGN_RIGHT | FL_ALIGN_INSIDE);
    bar->fixed(label, scaled(width));
  };
  bar_label("Status", 46);
  tab.status_filter = new Fl_Choice(0, 0, 10, scaled(24));
  tab.status_filter->add("All|2xx|3xx|4xx|5xx|No answer");
  tab.status_filter->value(0);
  tab.status_filter->textsize(scaled(12));
  tab.status_filter->tooltip("Only answers of this status class");
  tab.status_filter->callback(on_filter, page);
  bar->fixed(tab.status_filter, scaled(96));
  bar_label("Method", 50);
  tab.method_filter = new Fl_Input(0, 0, 10, scaled(24));
  tab.method_filter->textsize(scaled(12));
  tab.method_filter->tooltip("Only this method (GET, POST, ...)");
  tab.method_filter->when(FL_WHEN_CHANGED);
  tab.method_filter->callback(on_filter, page);
  bar->fixed(tab.method_filter, scaled(70));
  bar_label("Path", 36);
  tab.path_filter = new Fl_Input(0, 0, 10, scaled(24));
  tab.path_filter->textsize(scaled(12));
  tab.path_filter->tooltip("Only paths that hold this text");
  tab.path_filter->when(FL_WHEN_CHANGED);
  tab.path_filter->callback(on_filter, page);
  tab.news = new Fl_Box(0, 0, 10, scaled(24));
  tab.news->labelcolor(FL_YELLOW);
  tab.news->labelsize(scaled(12));
  bar->fixed(tab.news, scaled(70));
  tab.pause = bar_button(bar, "Pause", on_pause, page, 60);
  tab.pause->tooltip("Keep the table as it is while requests arrive");
  bar->end();
  column->fixed(bar, scaled(tool_bar_height));

  auto* table = new RequestTable(0, 0, inner.w, 200);
  table->page_ = page;
  table->callback(on_table, page);
  table->when(FL_WHEN_RELEASE | FL_WHEN_CHANGED);
  tab.table = table;

  auto* actions = begin_tool_bar();
  new Fl_Box(0, 0, 10, 10);  // the room left of the buttons
  tab.copy_curl = bar_button(actions, "Copy as curl", on_copy_curl, page, 100);
  tab.run_again = bar_button(actions, "Run again", on_run_again, page, 90);
  tab.run_again->tooltip("Run it as a curl command on the Client page");
  tab.copy_body = bar_button(actions, "Copy body", on_copy_body, page, 90);
  tab.copy_body->tooltip("Copy the answer's body");
  for (auto* button : {tab.copy_curl, tab.run_again, tab.copy_body}) button->deactivate();
  actions->end();
  column->fixed(actions, scaled(tool_bar_height));

  page->detail_buffer_ = new Fl_Text_Buffer();
  tab.detail = new Fl_Text_Display(0, 0, inner.w, 160);
  tab.detail->buffer(page->detail_buffer_);
  tab.detail->textfont(FL_COURIER);
  tab.detail->textsize(scaled(12));
  page->detail_buffer_->text("Click a request to see it and its answer.");
  column->fixed(tab.detail, scaled(170));
  column->end();
  page->end();

  page->parts_ = tab;
  table->fit_columns();
  Fl::add_timeout(0.25, RequestsPage::on_tick, page);
  return tab;
}

void refresh_requests(const RequestsTab& tab) {
  if (auto* page = page_of(tab)) page->refresh();
}

int shown_requests(const RequestsTab& tab) {
  auto* page = page_of(tab);
  return page ? static_cast<int>(page->shown_.size()) : 0;
}

std::size_t kept_requests(const RequestsTab& tab) {
  auto* page = page_of(tab);
  return page ? page->records_.size() : 0;
}

void select_request(const RequestsTab& tab, int row) {
  if (auto* page = page_of(tab)) page->select(row);
}

std::string request_cell(const RequestsTab& tab, int row, int column) {
  auto* page = page_of(tab);
  const RequestRecord* record = page ? page->record_at(row) : nullptr;
  return record ? cell_text(*record, column) : std::string();
}

}  // namespace respondo::console
