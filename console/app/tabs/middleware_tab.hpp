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
inline constexpr const char* middleware_watched_message =
    "Read-only: edit the script in your editor; each save applies at once";

// Builds the page inside the current Fl_Tabs. Fails, building nothing, when the file cannot be
// read as text. `watching`: the engine reloads the script on every save (--watch), and the
// page follows.
Result<FileEditorPage> build_middleware_tab(const std::string& middleware_path,
                                            bool watching = false);

}  // namespace respondo::console
