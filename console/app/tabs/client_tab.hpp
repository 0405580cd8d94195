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

// Where a command's output goes while it runs: each piece as read, from standard error when
// `from_stderr`. Called on the command's thread.
using CommandOutput = std::function<void(std::string_view bytes, bool from_stderr)>;

// Runs `sh -c command_line` with empty standard input and waits for it; blocks the caller.
// With `on_output`, the output goes there as it comes and the result's text stays empty.
CommandResult run_command(const std::string& command_line, CommandControl* control = nullptr,
                          const CommandOutput& on_output = {});

// Bytes as UTF-8 text, piece by piece: what is not UTF-8 becomes U+FFFD (so does NUL, which
// would end the text in the terminal); a sequence cut between two pieces waits for the rest.
class Utf8Repair {
 public:
  std::string feed(std::string_view bytes);
  // What is still waiting, as the end of the text.
  std::string finish();

 private:
  std::string carry_;
};

// How an entry's header says the run ended: "exit status 0", "ended by signal 9", "cancelled".
std::string command_outcome(const CommandResult& result);

// Runs `work` on a thread of its own; the awaiting task holds no worker of the run time
// meanwhile (a command may well be a request to our own engine). False when no thread could be
// started, and `work` did not run.
boost::asio::awaitable<bool> run_off_workers(std::function<void()> work);

// An entry of the client terminal: its head, shown as the command starts, and its foot, which
// repeats the command after its output so that a long output does not hide what ran.
std::string command_head(std::string_view timestamp, std::string_view command);
std::string command_foot(std::string_view outcome, std::string_view command);

struct ClientTab {
  Flex* page;
  Fl_Input* command;
  Fl_Button* run_button;
  CopyOnClickTerminal* terminal;
  Fl_Button* export_button;
  Fl_Button* cancel_button;  // shown while commands run
  Fl_Button* clear_button;
};

// The command the field starts with: a request to our own engine on `port`.
std::string default_client_command(std::uint16_t port);

// Builds the page inside the current Fl_Tabs; command tasks run on `executor`.
ClientTab build_client_tab(std::uint16_t port, const boost::asio::any_io_executor& executor);

// The commands still running on `page` when it is the Client page (else 0), and ending them:
// SIGTERM to each one's process group, SIGKILL for what is left after `grace_seconds`.
int running_commands(const Fl_Widget* page);
// When `page` is the Client page: puts `command` in its field and runs it; else false.
bool run_in_client_page(Fl_Widget* page, const std::string& command);
void stop_commands(Fl_Widget* page, double grace_seconds);

// Commands Up and Down go through, kept between starts.
inline constexpr std::size_t client_history_kept = 200;
// Rows the Client terminal keeps.
inline constexpr int client_history_rows = 10000;
// Output of a command kept while an earlier one still shows its own; the rest is left out.
inline constexpr std::size_t client_waiting_output_limit = 8u << 20;

}  // namespace respondo::console
