#include "console/app/tabs/middleware_tab.hpp"

#include <cstdio>

#include <FL/Enumerations.H>

namespace respondo::console {

Result<FileEditorPage> build_middleware_tab(const std::string& middleware_path) {
  auto text = read_text_file(middleware_path);
  if (!text) return std::move(text).take_error();

  auto name_the_file = [middleware_path](const FileEditorPage&) {
    std::fwrite(middleware_path.data(), 1, middleware_path.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  };
  FileEditorPage page =
      build_file_editor_page("Middleware\t\t", middleware_path, *text, middleware_button_label,
                             std::move(name_the_file), true);
  page.status->value(middleware_read_only_message);
  return page;
}

}  // namespace respondo::console
