// The Client page: a command field prefilled with a curl request against the local server, a
// run button, and a terminal that keeps every run as a timestamped entry. Also the console's
// shell command runner.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <FL/Fl_Button.H>
#include <FL/Fl_Input.H>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "console/app/tabs/server_tab.hpp"
#include "console/app/widgets/flex.hpp"
#include "console/app/widgets/terminal.hpp"

namespace respondo::console {

// Success: the command's standard output. Failure: its standard error, or why it could not run.
struct CommandResult {
  CommandResult() = default;
  CommandResult(bool ok_, std::string text_) : ok(ok_), text(std::move(text_)) {}

  bool ok = false;
  std::string text;
  std::optional<int> exit_status;  // when the shell exited
  int end_signal = 0;              // when a signal ended it
  bool cancelled = false;
};

// A running command that another thread may cancel: the shell and everything it started get
// SIGTERM, and SIGKILL when cancelled again.
class CommandControl {
 public:
  void cancel();
  // For run_command: the shell has started as `pid`, which is also its process group; a cancel
  // that came before reaches it now.
  void started(int pid);
  void ended();
  bool cancelled() const { return cancelled_.load(); }

 private:
  std::mutex mutex_;
  int pid_ = 0;
  std::atomic<bool> cancelled_{false};
};

// Runs `sh -c command_line` with empty standard input and waits for it; blocks the caller.
CommandResult run_command(const std::string& command_line, CommandControl* control = nullptr);

// How an entry's header says the run ended: "exit status 0", "ended by signal 9", "cancelled".
std::string command_outcome(const CommandResult& result);

// Runs `work` on a thread of its own; the awaiting task holds no worker of the run time
// meanwhile (a command may well be a request to our own engine). False when no thread could be
// started, and `work` did not run.
boost::asio::awaitable<bool> run_off_workers(std::function<void()> work);

// One entry of the client terminal; a non-empty `outcome` follows the time stamp.
std::string command_entry(std::string_view timestamp, std::string_view command,
                          std::string_view output, std::string_view outcome = {});

// Runs the command and appends its entry to the terminal, both off the run time's workers.
// `done` runs with the toolkit lock held, right after the entry is appended.
boost::asio::awaitable<void> run_command_task(std::string command, Terminal* terminal,
                                              std::shared_ptr<CommandControl> control = nullptr,
                                              std::function<void()> done = nullptr);

struct ClientTab {
  Flex* page;
  Fl_Input* command;
  Fl_Button* run_button;
  CopyOnClickTerminal* terminal;
  Fl_Button* export_button;
  Fl_Button* cancel_button;  // shown while commands run
};

// The command the field starts with: a request to our own engine on `port`.
std::string default_client_command(std::uint16_t port);

// Builds the page inside the current Fl_Tabs; command tasks run on `executor`.
ClientTab build_client_tab(std::uint16_t port, const boost::asio::any_io_executor& executor);

}  // namespace respondo::console
