// The Config page: the configuration file in an editor, and "Save and Restart", which writes the
// editor's text back to the file and asks the restart task for a new engine.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "console/app/channels.hpp"
#include "console/app/tabs/file_editor.hpp"
#include "engine/lib/config_check.hpp"
#include "engine/lib/result.hpp"

namespace respondo::console {

inline constexpr const char* config_saved_message = "Config saved. Restarting...";
inline constexpr const char* config_not_saved_message =
    "An internal error occurred ResourceNotFound";

// Whether a configuration text would start an engine (the engine's check_config).
using ConfigChecker =
    std::function<std::optional<ConfigProblem>(std::string_view text, const std::string& path)>;

// Builds the page inside the current Fl_Tabs. Fails, building nothing, when the file cannot be
// read as text. Restart requests are sent from tasks on `executor`. A save first has `check`
// load the text: what does not load is neither written nor restarted with, and the running
// engine stays. A file changed on disk since the page read or saved it is not overwritten
// without asking.
Result<FileEditorPage> build_config_tab(const std::string& config_path,
                                        std::shared_ptr<RestartSender> restart_sender,
                                        const boost::asio::any_io_executor& executor,
                                        ConfigChecker check = {});

// The question about a file changed on disk: its buttons, the safe one last.
inline constexpr int reload_choice = 0;
inline constexpr int overwrite_choice = 1;
inline constexpr int keep_editing_choice = 2;

}  // namespace respondo::console
