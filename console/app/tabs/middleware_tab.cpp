#include "console/app/tabs/middleware_tab.hpp"

#include <cstdio>
#include <string>

#include <FL/Enumerations.H>
#include <FL/Fl.H>

#include "console/app/engine_status.hpp"

namespace respondo::console {

Result<FileEditorPage> build_middleware_tab(const std::string& middleware_path, bool watching) {
  auto text = read_text_file(middleware_path);
  if (!text) return std::move(text).take_error();

  // The path on standard output, on the clipboard (both selections) and in the status field.
  auto name_the_file = [middleware_path](const FileEditorPage& parts) {
    std::fwrite(middleware_path.data(), 1, middleware_path.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    const int length = static_cast<int>(middleware_path.size());
    Fl::copy(middleware_path.c_str(), length, 1, Fl::clipboard_plain_text);
    Fl::copy(middleware_path.c_str(), length, 0, Fl::clipboard_plain_text);
    const std::string shown = "Copied: " + middleware_path;
    parts.status->value(shown.c_str());
    parts.status->copy_tooltip(shown.c_str());
    parts.status->redraw();
  };
  FileEditorPage page =
      build_file_editor_page("Middleware\t\t", middleware_path, *text, middleware_button_label,
                             std::move(name_the_file), true);
  page.status->value(watching ? middleware_watched_message : middleware_read_only_message);
  // Under --watch a reload has compiled the file again: show what runs now.
  const int listener = EngineStatus::shared().listen([page,
                                                      middleware_path](const EngineEvent& event) {
    if (event.state != EngineState::listening || event.reload_time.empty() || event.reload_failed) {
      return;
    }
    show_file_again(page, middleware_path);
  });
  when_destroyed(page, [listener] { EngineStatus::shared().forget(listener); });
  return page;
}

}  // namespace respondo::console
