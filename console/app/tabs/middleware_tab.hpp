// The Middleware page: the middleware script in the file-editor page. Its button is a
// placeholder that only names the file on standard output; nothing is ever written.
#pragma once

#include <string>

#include "console/app/tabs/file_editor.hpp"
#include "engine/lib/result.hpp"

namespace respondo::console {

// Builds the page inside the current Fl_Tabs. Fails, building nothing, when the file cannot be
// read as text.
Result<FileEditorPage> build_middleware_tab(const std::string& middleware_path);

}  // namespace respondo::console
