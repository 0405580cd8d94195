#include "console/app/tabs/server_tab.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include <FL/Fl.H>
#include <FL/Fl_Group.H>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "console/app/ui.hpp"
#include "console/app/widgets/layered_group.hpp"

namespace respondo::console {

namespace {

// Takes ownership of a malloc'd text from the terminal.
std::string take_text(const char* text) {
  if (!text) return {};
  std::string copy(text);
  std::free(const_cast<char*>(text));
  return copy;
}

// Lines taken in one go at most: enough for every row the page can hold after a burst.
constexpr std::size_t max_batch_bytes = 4u << 20;

// ERROR lines are red, so that a failure stands out in a busy log.
void add_line(std::string& batch, const std::string& line) {
  if (line.starts_with("[E] ")) {
    batch += "\x1b[31m";
    batch += line;
    batch += "\x1b[0m\n";
  } else {
    batch += line;
    batch += '\n';
  }
}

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
      while (more && batch.size() < max_batch_bytes) {
        more = channel->try_receive([&](boost::system::error_code error, std::string next) {
          if (!error) add_line(batch, next);
        });
      }
      UiChange change;
      terminal->append(batch.data(), static_cast<int>(batch.size()));
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "log reader failed: %s\n", e.what());
  }
}

void on_export(Fl_Widget*, void* terminal) {
  export_terminal(*static_cast<Terminal*>(terminal), server_export_name);
}

}  // namespace

int CopyOnClickTerminal::handle(int event) {
  int handled = 0;
  if (event == FL_PUSH) {
    const std::string selection = take_text(selection_text());
    Fl::copy(selection.c_str(), static_cast<int>(selection.size()), 1, Fl::clipboard_plain_text);
    clear_mouse_selection();
    handled = 1;
  }
  return Terminal::handle(event) | handled;
}

std::string export_dialog_title(const char* preset_name) {
  const std::string name = preset_name;
  if (name == server_export_name) return "Export the Server log";
  if (name == client_export_name) return "Export the Client entries";
  return "Export " + name;
}

std::unique_ptr<Fl_Native_File_Chooser> make_save_dialog(const char* preset_name) {
  auto dialog = std::make_unique<Fl_Native_File_Chooser>(Fl_Native_File_Chooser::BROWSE_SAVE_FILE);
  // In the working directory, where the configuration usually is: without one the desktop's
  // dialog opens on its recent files, where nothing can be saved.
  if (char* here = ::getcwd(nullptr, 0)) {
    dialog->directory(here);
    std::free(here);
  }
  dialog->title(export_dialog_title(preset_name).c_str());
  dialog->preset_file(preset_name);
  return dialog;
}

std::optional<std::string> choose_export_path(const char* preset_name) {
  if (const char* dir = std::getenv("RESPONDESK_EXPORT_DIR"); dir && *dir) {
    return std::string(dir) + "/" + preset_name;
  }
  auto dialog = make_save_dialog(preset_name);
  if (dialog->show() != 0) return std::nullopt;  // 1: cancelled, -1: the dialog failed
  const char* chosen = dialog->filename();
  return std::string(chosen ? chosen : "");
}

bool export_terminal_to(const Terminal& terminal, const std::string& path) {
  const std::string text = take_text(terminal.text(false));
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    std::fprintf(stderr, "%s\n", std::strerror(errno));
    return false;
  }
  bool ok = write_all(fd, text);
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

Fl_Button* add_export_button(Fl_Group* group, Fl_Callback* on_export, Terminal* terminal) {
  // Drawn over the terminal's lower right corner.
  auto* button =
      new Fl_Button(group->x() + group->w() - 100, group->y() + group->h() - 50, 70, 30, "Export");
  button->color(FL_WHITE);
  button->callback(on_export, terminal);
  return button;
}

ServerTab build_server_tab(std::shared_ptr<LogChannel> log_receiver,
                           const boost::asio::any_io_executor& executor) {
  const Rect area = fill_current_group();
  auto* page = new Flex(area.x, area.y, area.w, area.h, "Server\t\t");
  page->type(Flex::ROW);
  page->gap(5);

  const Rect inner = fill_current_group();
  auto* group = new LayeredGroup(inner.x, inner.y, inner.w, inner.h);
  auto* terminal = new CopyOnClickTerminal(inner.x, inner.y, inner.w, inner.h);
  terminal->ansi(true);
  // A day's requests, so that a burst does not push the greeting and the summary out at once.
  terminal->history_rows(server_history_rows);
  auto* export_button = add_export_button(group, on_export, terminal);
  group->end();
  page->end();

  boost::asio::co_spawn(executor, read_log(std::move(log_receiver), terminal),
                        boost::asio::detached);
  return {page, terminal, export_button};
}

}  // namespace respondo::console
