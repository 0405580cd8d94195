#include "console/app/tabs/config_tab.hpp"

#include <cstdio>
#include <exception>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "console/app/ui.hpp"

namespace respondo::console {

namespace {

// Queues one restart, waiting while the previous one has not been taken yet; the channel keeps
// the requests of quick saves apart, so each of them restarts the engine once.
boost::asio::awaitable<void> request_restart(std::shared_ptr<RestartSender> sender,
                                             Fl_Output* status) {
  try {
    // A closed channel (no restart task) is not the user's concern.
    co_await sender->channel().async_send(boost::system::error_code{},
                                          boost::asio::as_tuple(boost::asio::use_awaitable));
    UiChange change;
    status->value("");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "restart request failed: %s\n", e.what());
  }
}

}  // namespace

Result<FileEditorPage> build_config_tab(const std::string& config_path,
                                        std::shared_ptr<RestartSender> restart_sender,
                                        const boost::asio::any_io_executor& executor) {
  auto text = read_text_file(config_path);
  if (!text) return std::move(text).take_error();

  auto save_and_restart = [config_path, restart_sender, executor](const FileEditorPage& parts) {
    auto saved = save_file_replacing(config_path, buffer_text(*parts.buffer));
    if (!saved) {
      std::fprintf(stderr, "%s\n", saved.error().c_str());
      parts.status->value(config_not_saved_message);
      return;
    }
    parts.status->value(config_saved_message);
    boost::asio::co_spawn(executor, request_restart(restart_sender, parts.status),
                          boost::asio::detached);
  };
  return build_file_editor_page("Config\t\t", config_path, *text, "Save and Restart",
                                std::move(save_and_restart));
}

}  // namespace respondo::console
