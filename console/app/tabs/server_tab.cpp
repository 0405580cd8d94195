#include "console/app/tabs/server_tab.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include <FL/Fl.H>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_Group.H>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "console/app/ui.hpp"
#include "engine/lib/fd_io.hpp"

namespace respondo::console {

namespace {

// Takes ownership of a malloc'd text from the terminal.
std::string take_text(const char* text) {
  // Null becomes an empty string, so callers can use the result without a test.
  if (!text) return {};
  std::string copy(text);
  std::free(const_cast<char*>(text));
  return copy;
}

// Lines taken in one go at most: a burst's rows reach the page in large steps, and the window
// still answers between them.
constexpr std::size_t max_batch_bytes = 1u << 20;

// The latest start's lines, kept apart from the history.
struct StartBlock {
  // Guards the fields below: the log reader writes them on its executor, while the Summary button
  // reads `latest` in a UI callback.
  std::mutex mutex;
  // True from the outset, so the first start is gathered even without a call to
  // server_log_starts_anew.
  bool collecting = true;
  std::string collected;
  std::string latest;
};

// Allocated once and never destroyed, so a thread still logging while the program exits finds it
// intact.
StartBlock& start_block() {
  static auto* block = new StartBlock();
  return *block;
}

// Gathers lines up to the greeting and then ignores the rest until server_log_starts_anew.
// `latest` is replaced only when a greeting arrives: more than 1 MiB without one is dropped, and
// the earlier summary stays.
void note_line(const std::string& line) {
  auto& block = start_block();
  std::lock_guard lock(block.mutex);
  if (!block.collecting) return;
  block.collected += line;
  block.collected += '\n';
  if (line.find("Greetings from Respondo") != std::string::npos) {
    // The greeting was appended above, so it ends the summary. A moved-from string has an
    // unspecified value, hence the clear().
    block.latest = std::move(block.collected);
    block.collected.clear();
    block.collecting = false;
  } else if (block.collected.size() > (1u << 20)) {
    block.collected.clear();  // no greeting came: not a start
    block.collecting = false;
  }
}

// A client that went away mid-answer is the client's business, not a failure of the server.
bool is_client_gone(const std::string& line) {
  return line.starts_with("[E] error serving connection: ") &&
         (line.ends_with("Connection reset by peer") || line.ends_with("Broken pipe"));
}

// ERROR lines are red and WARN lines yellow, so that they stand out in a busy log.
void add_line(std::string& batch, const std::string& line) {
  note_line(line);
  if (is_client_gone(line)) {
    batch += "[I] ";
    batch.append(line, 4);
    batch += '\n';
  } else if (line.starts_with("[E] ") || line.starts_with("[W] ")) {
    batch += line[1] == 'E' ? "\x1b[31m" : "\x1b[33m";
    batch += line;
    batch += "\x1b[0m\n";
  } else {
    batch += line;
    batch += '\n';
  }
}

// Runs until the channel reports an error. The shared pointer, held by value in the coroutine,
// keeps the channel alive; the terminal is a plain pointer and must outlive the loop.
boost::asio::awaitable<void> read_log(std::shared_ptr<LogChannel> channel, Terminal* terminal) {
  try {
    for (;;) {
      auto [ec, line] =
          co_await channel->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec) {
        std::fputs("Receiver closed\n", stdout);
        std::fflush(stdout);
        co_return;
      }
      // Every line already waiting goes into the same append: the terminal lays out and
      // redraws once per batch instead of once per line.
      std::string batch;
      add_line(batch, line);
      bool more = true;
      // The size is tested before each further line, so a batch may pass the limit by one line.
      // Lines left over start the next batch.
      while (more && batch.size() < max_batch_bytes) {
        more = channel->try_receive([&](boost::system::error_code error, std::string next) {
          if (!error) add_line(batch, next);
        });
      }
      // Taken only once the batch is complete, so the toolkit lock is not held while waiting for
      // lines. It is released at the end of each round, which also wakes the UI.
      UiChange change;
      terminal->append(batch.data(), static_cast<int>(batch.size()));
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "log reader failed: %s\n", e.what());
  }
}

// The user data must be the Terminal* that add_export_button registers, since the cast from void*
// cannot check it.
void on_export(Fl_Widget*, void* terminal) {
  export_terminal(*static_cast<Terminal*>(terminal), server_export_name);
}

constexpr int tool_height = 24;

// The page's column: the tool bar above the log, the log below it.
class ServerGroup : public Flex {
 public:
  ServerGroup(int X, int Y, int W, int H) : Flex(X, Y, W, H) { type(Flex::COLUMN); }

  Terminal* terminal_ = nullptr;
  ServerTools parts_{};
  // Owns the characters of the match label: label() stores only the pointer, so the text has to
  // live as long as the box shows it.
  std::string match_text_;
  int match_before_ = -1;
};

// Writes the position counted from the newest match and the total, such as 3/3 for the oldest of
// three. The label is set again each time because assigning match_text_ may move its characters.
void show_matches(ServerGroup* group, SearchResult found) {
  if (found.count == 0) {
    group->match_text_ = group->parts_.search->size() > 0 ? "none" : "";
  } else {
    group->match_text_ = std::to_string(found.from_end) + "/" + std::to_string(found.count);
  }
  group->parts_.matches->label(group->match_text_.c_str());
  group->parts_.matches->redraw();
}

// Enter (and every change) finds the next older match; the newest first.
void on_search(Fl_Widget*, void* self) {
  auto* group = static_cast<ServerGroup*>(self);
  const std::string needle = group->parts_.search->value();
  const bool again =
      Fl::event() == FL_KEYBOARD && (Fl::event_key() == FL_Enter || Fl::event_key() == FL_KP_Enter);
  int before = group->terminal_->buffer()->length() + 1;
  int start = 0;
  int end = 0;
  const bool highlighted = group->terminal_->buffer()->highlight_position(&start, &end);
  if (again && highlighted) before = start;
  // Shift+Enter goes the other way, to the newer match.
  const SearchResult found = again && highlighted && Fl::event_state(FL_SHIFT)
                                 ? highlight_newer_match(*group->terminal_, needle, start)
                                 : highlight_match(*group->terminal_, needle, before);
  show_matches(group, found);
  if (found.count > 0 && group->terminal_->follow()) {
    // Looking at a match: the view stays there until Follow.
    group->terminal_->follow(false);
    group->parts_.pause->label("Follow");
    group->parts_.pause->redraw();
  }
}

// The button names what the next press will do. Resuming also drops the highlight, so the next
// Enter starts from the newest match again.
void on_pause(Fl_Widget*, void* self) {
  auto* group = static_cast<ServerGroup*>(self);
  const bool follow = !group->terminal_->follow();
  group->terminal_->follow(follow);
  group->parts_.pause->label(follow ? "Pause" : "Follow");
  if (follow) group->terminal_->buffer()->unhighlight();
  group->redraw();
}

// Empties only the terminal; the start block is separate, so Summary still has its text
// afterwards.
void on_clear(Fl_Widget*, void* self) {
  auto* group = static_cast<ServerGroup*>(self);
  group->terminal_->clear_text();
  show_matches(group, {});
  group->redraw();
}

void on_summary(Fl_Widget* button, void*) {
  const std::string text = latest_start_text();
  auto* window = new Fl_Double_Window(700, 420, "Respondesk: the latest start");
  // Over the main window, centred on it and kept above it.
  if (Fl_Window* main = button ? button->top_window() : nullptr) {
    window->position(main->x() + (main->w() - window->w()) / 2,
                     main->y() + std::max(0, (main->h() - window->h()) / 2));
    window->set_non_modal();
  }
  auto* terminal = new Terminal(0, 0, 700, 420);
  terminal->ansi(true);
  terminal->history_rows(server_history_rows);
  window->resizable(terminal);
  window->end();
  // Closing it frees it.
  window->callback([](Fl_Widget* w, void*) { Fl::delete_widget(w); });
  window->show();
  const std::string shown = text.empty() ? "No start has been logged yet.\n" : text;
  terminal->append(shown.data(), static_cast<int>(shown.size()));
  terminal->follow(false);
  terminal->scroll(0, 0);
}

Fl_Button* tool_button(const char* label, Fl_Callback* callback, void* data) {
  auto* button = new Fl_Button(0, 0, 10, scaled(tool_height), label);
  button->color(FL_WHITE);
  button->labelsize(scaled(12));
  button->callback(callback, data);
  return button;
}

}  // namespace

int CopyOnClickTerminal::handle(int event) {
  int handled = 0;
  if (event == FL_PUSH) {
    // The selection is read before Terminal::handle sees the press, because that call begins a new
    // selection. OR-ing in `handled` claims the press even if the base class returns 0.
    const std::string selection = take_text(selection_text());
    Fl::copy(selection.c_str(), static_cast<int>(selection.size()), 1, Fl::clipboard_plain_text);
    clear_mouse_selection();
    handled = 1;
  }
  return Terminal::handle(event) | handled;
}

const char* export_dialog_title(const char* preset_name) {
  // A string_view compares the characters, where comparing the pointers would depend on the
  // address of the name.
  const std::string_view name = preset_name;
  if (name == server_export_name) return "Export the Server log";
  if (name == client_export_name) return "Export the Client entries";
  return "Export";
}

std::unique_ptr<Fl_Native_File_Chooser> make_save_dialog(const char* preset_name) {
  auto dialog = std::make_unique<Fl_Native_File_Chooser>(Fl_Native_File_Chooser::BROWSE_SAVE_FILE);
  // In the working directory, where the configuration usually is: without one the desktop's
  // dialog opens on its recent files, where nothing can be saved.
  if (char* here = ::getcwd(nullptr, 0)) {
    dialog->directory(here);
    std::free(here);
  }
  // Static text: FLTK's own dialog (used when no GTK 2 is installed) keeps the pointer.
  dialog->title(export_dialog_title(preset_name));
  dialog->preset_file(preset_name);
  return dialog;
}

std::optional<std::string> choose_export_path(const char* preset_name) {
  // An empty variable counts as unset. With /tmp/out and the server's preset name the result is
  // /tmp/out/respondesk-server.log.
  if (const char* dir = std::getenv("RESPONDESK_EXPORT_DIR"); dir && *dir) {
    return std::string(dir) + "/" + preset_name;
  }
  auto dialog = make_save_dialog(preset_name);
  if (dialog->show() != 0) return std::nullopt;  // 1: cancelled, -1: the dialog failed
  const char* chosen = dialog->filename();
  // A dialog that gives no name yields an empty path, which open() then rejects with an error.
  return std::string(chosen ? chosen : "");
}

bool export_terminal_to(const Terminal& terminal, const std::string& path) {
  const std::string text = take_text(terminal.text(false));
  // O_TRUNC empties an existing file at once, so a write that fails later leaves a partial file,
  // not the old contents.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    std::fprintf(stderr, "%s\n", std::strerror(errno));
    return false;
  }
  bool ok = write_all(fd, text);
  // Saved at once, because close() may overwrite errno. A failing close() counts as a failed
  // export too, as some write errors are reported only there; an earlier write error takes
  // precedence.
  int error = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    error = errno;
  }
  if (!ok) std::fprintf(stderr, "%s\n", std::strerror(error));
  return ok;
}

void export_terminal(const Terminal& terminal, const char* preset_name) {
  if (auto path = choose_export_path(preset_name)) export_terminal_to(terminal, *path);
}

Fl_Button* add_export_button(Fl_Callback* on_export, Terminal* terminal) {
  auto* button = tool_button("Export", on_export, terminal);
  button->tooltip("Save the text to a file");
  return button;
}

Flex* begin_tool_bar() {
  auto* bar = new Flex(0, 0, 630, scaled(tool_bar_height));
  bar->type(Flex::ROW);
  bar->gap(4);
  bar->margin(scaled(4), scaled(3), scaled(4), scaled(3));
  bar->box(FL_FLAT_BOX);
  bar->color(fl_rgb_color(48, 48, 48));
  return bar;
}

ServerTab build_server_tab(std::shared_ptr<LogChannel> log_receiver,
                           const boost::asio::any_io_executor& executor) {
  const Rect area = fill_current_group();
  auto* page = new Flex(area.x, area.y, area.w, area.h, "Server\t\t");
  page->type(Flex::ROW);
  page->gap(5);

  const Rect inner = fill_current_group();
  auto* group = new ServerGroup(inner.x, inner.y, inner.w, inner.h);

  // The tools in a bar of their own, so that they never hide a line of the log.
  auto* bar = begin_tool_bar();
  ServerTools tools{};
  tools.search = new Fl_Input(0, 0, 150, tool_height);
  tools.search->textsize(scaled(12));
  tools.search->tooltip(
      "Search the log (Ctrl+F): Enter finds the next older match, Shift+Enter the newer one");
  tools.search->when(FL_WHEN_CHANGED | FL_WHEN_ENTER_KEY_ALWAYS);
  tools.search->callback(on_search, group);
  tools.matches = new Fl_Box(0, 0, 50, tool_height);
  tools.matches->box(FL_FLAT_BOX);
  tools.matches->color(bar->color());
  tools.matches->labelcolor(FL_WHITE);
  tools.matches->labelsize(scaled(12));
  tools.matches->align(FL_ALIGN_LEFT | FL_ALIGN_INSIDE);
  bar->fixed(tools.matches, scaled(50));
  tools.pause = tool_button("Pause", on_pause, group);
  tools.pause->tooltip("Keep the view where it is while lines arrive");
  bar->fixed(tools.pause, scaled(60));
  tools.clear = tool_button("Clear", on_clear, group);
  bar->fixed(tools.clear, scaled(54));
  tools.summary = tool_button("Summary", on_summary, nullptr);
  tools.summary->tooltip("The configuration summary and greeting of the latest start");
  bar->fixed(tools.summary, scaled(74));
  // The terminal is made below; the button learns it then.
  auto* export_button = add_export_button(on_export, nullptr);
  bar->fixed(export_button, scaled(60));
  bar->end();
  group->fixed(bar, scaled(tool_bar_height));

  auto* terminal = new CopyOnClickTerminal(inner.x, inner.y, inner.w, inner.h);
  terminal->ansi(true);
  // A day's requests, so that a burst does not push the greeting and the summary out at once.
  terminal->history_rows(server_history_rows);
  export_button->user_data(terminal);
  group->terminal_ = terminal;
  group->parts_ = tools;
  group->end();
  page->end();

  boost::asio::co_spawn(executor, read_log(std::move(log_receiver), terminal),
                        boost::asio::detached);
  return {page, terminal, export_button, tools};
}

namespace {

// Highlights the match `pick` chooses among the starts of every match (none: nothing).
template <class Pick>
SearchResult highlight_picked(Terminal& terminal, const std::string& needle, Pick pick) {
  Fl_Text_Buffer& buffer = *terminal.buffer();
  buffer.unhighlight();
  if (needle.empty()) return {};
  char* all = buffer.text();
  const std::string_view text(all);
  std::vector<int> starts;
  for (auto at = text.find(needle); at != std::string_view::npos;
       at = text.find(needle, at + needle.size())) {
    starts.push_back(static_cast<int>(at));
  }
  std::free(all);
  if (starts.empty()) return {};
  const int index = pick(starts);
  const int start = starts[static_cast<std::size_t>(index)];
  buffer.highlight(start, start + static_cast<int>(needle.size()));
  terminal.insert_position(start);
  terminal.show_insert_position();
  terminal.redraw();
  return {static_cast<int>(starts.size()), static_cast<int>(starts.size()) - index};
}

}  // namespace

SearchResult highlight_match(Terminal& terminal, const std::string& needle, int before) {
  // The last match that starts before `before`, else the newest one.
  return highlight_picked(terminal, needle, [before](const std::vector<int>& starts) {
    auto it = std::lower_bound(starts.begin(), starts.end(), before);
    return it == starts.begin() ? static_cast<int>(starts.size()) - 1
                                : static_cast<int>(it - starts.begin()) - 1;
  });
}

SearchResult highlight_newer_match(Terminal& terminal, const std::string& needle, int after) {
  // The first match that starts after `after`, else the oldest one.
  return highlight_picked(terminal, needle, [after](const std::vector<int>& starts) {
    auto it = std::upper_bound(starts.begin(), starts.end(), after);
    return it == starts.end() ? 0 : static_cast<int>(it - starts.begin());
  });
}

Fl_Input* server_search_field(Fl_Widget* page) {
  auto* group = page ? page->as_group() : nullptr;
  if (!group || group->children() != 1) return nullptr;
  auto* server = dynamic_cast<ServerGroup*>(group->child(0));
  return server ? server->parts_.search : nullptr;
}

// Returns a copy made under the lock, so the caller can use it while new lines arrive.
std::string latest_start_text() {
  auto& block = start_block();
  std::lock_guard lock(block.mutex);
  return block.latest;
}

// Drops a half-gathered start but leaves `latest` alone, so Summary shows the previous start until
// the new greeting arrives.
void server_log_starts_anew() {
  auto& block = start_block();
  std::lock_guard lock(block.mutex);
  block.collecting = true;
  block.collected.clear();
}

}  // namespace respondo::console
