// The Middleware page: the middleware script in a read-only file-editor page. Its button names
// the file on standard output; nothing is ever written.
#pragma once

#include <string>

#include "console/app/tabs/file_editor.hpp"
#include "engine/lib/result.hpp"

namespace respondo::console {

inline constexpr const char* middleware_button_label = "Print file path";
inline constexpr const char* middleware_read_only_message =
    "Read-only: edit the script in your editor, then restart";

// Builds the page inside the current Fl_Tabs. Fails, building nothing, when the file cannot be
// read as text.
Result<FileEditorPage> build_middleware_tab(const std::string& middleware_path);

}  // namespace respondo::console
