/*
 * Reads the script first, so a failure leaves no widgets behind, then fills a read-only editor
 * page with it. An engine listener reads the file again after a successful reload, and the page's
 * destruction ends that subscription.
 */
#include "console/app/tabs/middleware_tab.hpp"

#include <cstdio>

#include <FL/Enumerations.H>

#include "console/app/engine_status.hpp"

namespace respondo::console {

Result<FileEditorPage> build_middleware_tab(const std::string& middleware_path, bool watching) {
  auto text = read_text_file(middleware_path);
  if (!text) return std::move(text).take_error();

  auto name_the_file = [middleware_path](const FileEditorPage&) {
    std::fwrite(middleware_path.data(), 1, middleware_path.size(), stdout);
    std::fputc('\n', stdout);
    // Flushed so that the path appears at once even when standard output is a pipe.
    std::fflush(stdout);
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
  // The listener holds raw widget pointers, so it must not outlive the page.
  when_destroyed(page, [listener] { EngineStatus::shared().forget(listener); });
  return page;
}

}  // namespace respondo::console
