#include "console/app/tabs/config_tab.hpp"

#include <cstdio>
#include <exception>
#include <memory>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "console/app/engine_status.hpp"
#include "console/app/ui.hpp"
#include "console/app/widgets/question.hpp"

namespace respondo::console {

namespace {

// Queues one restart, waiting while the previous one has not been taken yet; the channel keeps
// the requests of quick saves apart, so each of them restarts the engine once.
boost::asio::awaitable<void> request_restart(std::shared_ptr<RestartSender> sender) {
  try {
    // A closed channel (no restart task) is not the user's concern.
    // The status field keeps the saved message until the engine reports how the restart went.
    co_await sender->channel().async_send(boost::system::error_code{},
                                          boost::asio::as_tuple(boost::asio::use_awaitable));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "restart request failed: %s\n", e.what());
  }
}

void show_status(const FileEditorPage& parts, const std::string& text, bool good) {
  parts.status->value(text.c_str());
  // The whole text on hovering, should the field be too narrow for it.
  parts.status->copy_tooltip(text.c_str());
  parts.status->color(good ? FL_BLUE : FL_RED);
  // The start of a long text, which says what happened, stays in view.
  parts.status->position(0);
  parts.status->redraw();
}

std::string place_text(const ConfigProblem& problem) {
  if (problem.line <= 0) return "";
  std::string place = " (line " + std::to_string(problem.line);
  if (problem.column > 0) place += ", column " + std::to_string(problem.column);
  return place + ")";
}

// False when the save is to stop: the file changed on disk and the user did not choose to
// overwrite it (reloading it into the page is also a stop).
bool may_overwrite(const FileEditorPage& parts, const std::string& path) {
  auto on_disk = read_text_file(path);
  // A file gone or unreadable holds nothing that a save could lose.
  if (!on_disk || *on_disk == saved_text(parts)) return true;
  const int choice = ask_question(
      "Respondesk: the file changed",
      path +
          "\nwas changed on disk since the page loaded it.\n\nReload it (the page's edits "
          "go), overwrite it with the page's text, or keep editing?",
      {"Reload", "Overwrite", "Keep editing"}, keep_editing_choice);
  if (choice == reload_choice) {
    show_file_again(parts, path);
    clear_fault(parts);
    show_status(parts, "Reloaded from disk; nothing saved", true);
  }
  return choice == overwrite_choice;
}

}  // namespace

Result<FileEditorPage> build_config_tab(const std::string& config_path,
                                        std::shared_ptr<RestartSender> restart_sender,
                                        const boost::asio::any_io_executor& executor,
                                        ConfigChecker check) {
  auto text = read_text_file(config_path);
  if (!text) return std::move(text).take_error();

  // Saves whose restart has not been reported on yet.
  auto awaiting = std::make_shared<int>(0);
  auto save_and_restart = [config_path, restart_sender, executor, awaiting,
                           check = std::move(check)](const FileEditorPage& parts) {
    if (!may_overwrite(parts, config_path)) return;
    const std::string text = buffer_text(*parts.buffer);
    if (check) {
      if (auto problem = check(text, config_path)) {
        show_fault(parts, problem->message, problem->line, problem->column);
        show_status(parts, "Not saved" + place_text(*problem) + ": the server runs on", false);
        return;
      }
    }
    clear_fault(parts);
    auto saved = save_file_replacing(config_path, text);
    if (!saved) {
      std::fprintf(stderr, "%s\n", saved.error().c_str());
      show_status(parts, config_not_saved_message, false);
      return;
    }
    mark_saved(parts);
    show_status(parts, config_saved_message, true);
    ++*awaiting;
    boost::asio::co_spawn(executor, request_restart(restart_sender), boost::asio::detached);
  };
  FileEditorPage parts = build_file_editor_page("Config\t\t", config_path, *text,
                                                "Save and Restart", std::move(save_and_restart));
  const int listener = EngineStatus::shared().listen([parts, awaiting](const EngineEvent& event) {
    // Only a restart answers a save of this page, never a reload (--watch).
    if (*awaiting == 0 || !event.reload_time.empty()) return;
    if (event.state == EngineState::listening) {
      --*awaiting;
      show_status(parts, "Config saved. Restarted: listening on " + event.url, true);
    } else if (event.state == EngineState::stopped) {
      --*awaiting;
      show_status(parts, "Restart failed: " + event.reason, false);
      show_fault(parts, event.reason);
    }
  });
  // Saved elsewhere and reloaded: the page shows the file as it is now, unless it holds edits
  // of its own.
  const int reloads = EngineStatus::shared().listen([parts, config_path](const EngineEvent& event) {
    if (event.reload_time.empty() || has_unsaved_edits(parts.page)) return;
    show_file_again(parts, config_path);
  });
  when_destroyed(parts, [listener, reloads] {
    EngineStatus::shared().forget(listener);
    EngineStatus::shared().forget(reloads);
  });
  return parts;
}

}  // namespace respondo::console
