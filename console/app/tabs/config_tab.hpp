// The Config page: the configuration file in an editor, and "Save and Restart", which writes the
// editor's text back to the file and asks the restart task for a new engine.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "console/app/channels.hpp"
#include "console/app/tabs/file_editor.hpp"
#include "engine/lib/result.hpp"

namespace respondo::console {

inline constexpr const char* config_saved_message = "Config saved. Restarting...";
inline constexpr const char* config_not_saved_message =
    "An internal error occurred ResourceNotFound";

// Builds the page inside the current Fl_Tabs. Fails, building nothing, when the file cannot be
// read as text. Restart requests are sent from tasks on `executor`.
Result<FileEditorPage> build_config_tab(const std::string& config_path,
                                        std::shared_ptr<RestartSender> restart_sender,
                                        const boost::asio::any_io_executor& executor);

}  // namespace respondo::console
