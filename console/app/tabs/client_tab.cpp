#include "console/app/tabs/client_tab.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Group.H>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "console/app/ui.hpp"
#include "engine/lib/utf8.hpp"

namespace respondo::console {

namespace {

// Output that is not valid UTF-8 turns even a successful command into a failure, and its text is
// replaced by the position of the first bad byte: "ab" followed by the byte 0xFF reports byte 2.
CommandResult decoded(bool ok, std::string bytes) {
  if (const std::size_t valid = valid_utf8_prefix(bytes); valid != bytes.size()) {
    return {false, "invalid utf-8 sequence at byte " + std::to_string(valid)};
  }
  return {ok, std::move(bytes)};
}

// Reads both pipes to their end at once, so that a child filling one of them never stalls.
// With `on_output`, each piece goes there instead.
void drain(int out_fd, int err_fd, std::string& out, std::string& err,
           const CommandOutput& on_output) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {&out, &err};
  int open_count = 2;
  char chunk[65536];
  while (open_count > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, chunk, sizeof chunk);
      if (n > 0) {
        if (on_output) {
          on_output(std::string_view(chunk, static_cast<std::size_t>(n)), i == 1);
        } else {
          sinks[i]->append(chunk, static_cast<std::size_t>(n));
        }
      } else if (n == 0 || errno != EINTR) {
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
}

void on_run(Fl_Widget*, void* tab);

// The command field: Up and Down go through the commands run before, newest first.
class CommandInput : public Fl_Input {
 public:
  using Fl_Input::Fl_Input;

  // With "a" and "b" remembered and "c" half typed, Up shows "b", then "a", and stays there; Down
  // shows "b", then "c" again. The draft is saved only when leaving the newest position, so edits
  // to a recalled command are lost at the next arrow key.
  int handle(int event) override {
    if (event == FL_KEYBOARD && !history_.empty() &&
        (Fl::event_key() == FL_Up || Fl::event_key() == FL_Down)) {
      if (Fl::event_key() == FL_Up) {
        if (recalled_ == history_.size()) draft_ = value();
        if (recalled_ > 0) --recalled_;
      } else if (recalled_ < history_.size()) {
        ++recalled_;
      }
      value(recalled_ == history_.size() ? draft_.c_str() : history_[recalled_].c_str());
      position(size());
      return 1;
    }
    return Fl_Input::handle(event);
  }

  void remember(const std::string& command) {
    if (history_.empty() || history_.back() != command) history_.push_back(command);
    // The newest ones, kept between starts too (one per line: a command of several lines is
    // not kept).
    if (history_.size() > client_history_kept) {
      history_.erase(history_.begin(), history_.end() - client_history_kept);
    }
    recalled_ = history_.size();
    draft_.clear();
    std::string kept;
    for (const auto& line : history_) {
      if (line.find('\n') == std::string::npos) kept += line + "\n";
    }
    write_remembered("client-history", kept);
  }

  void restore() {
    const auto kept = read_remembered("client-history");
    if (!kept) return;
    std::size_t at = 0;
    for (std::size_t end; (end = kept->find('\n', at)) != std::string::npos; at = end + 1) {
      history_.push_back(kept->substr(at, end - at));
    }
    if (history_.size() > client_history_kept) {
      history_.erase(history_.begin(), history_.end() - client_history_kept);
    }
    recalled_ = history_.size();
  }

 private:
  std::vector<std::string> history_;
  // From 0 to history_.size(); the size itself means that the field shows the draft, not a
  // remembered command.
  std::size_t recalled_ = 0;
  std::string draft_;
};

// One command of the page, from its start until its entry is whole on the terminal.
struct Run {
  std::string command;
  std::shared_ptr<CommandControl> control = std::make_shared<CommandControl>();
  std::string waiting;  // for the terminal, not shown yet
  std::size_t left_out = 0;
  bool ended = false;
  Utf8Repair out;
  Utf8Repair err;
};

class ClientPage : public Flex {
 public:
  ClientPage(const Rect& area, boost::asio::any_io_executor executor)
      : Flex(area.x, area.y, area.w, area.h, "Client\t\t"), executor_(std::move(executor)) {}

  void run() {
    const std::string command = command_->value();
    command_->remember(command);
    auto run = std::make_shared<Run>();
    run->command = command;
    run->waiting = command_head(utc_timestamp(), command);
    runs_.push_back(run);
    running_.push_back(run->control);
    show_runs();
    show_running();
    boost::asio::co_spawn(executor_, run_task(this, run), boost::asio::detached);
  }

  // Entries go on the terminal in the order their commands started: the oldest running one
  // shows its output as it comes, the others keep theirs until it has ended. The toolkit lock
  // is held.
  void show_runs() {
    while (!runs_.empty()) {
      Run& front = *runs_.front();
      if (!front.waiting.empty()) {
        terminal_->append(front.waiting.data(), static_cast<int>(front.waiting.size()));
        front.waiting.clear();
      }
      if (!front.ended) break;
      runs_.pop_front();
    }
  }

  // On the command's thread.
  void add_output(Run& run, std::string_view bytes, bool from_stderr) {
    std::string text = from_stderr ? run.err.feed(bytes) : run.out.feed(bytes);
    if (text.empty()) return;
    UiChange change;
    keep(run, text, from_stderr);
    show_runs();
  }

  void keep(Run& run, const std::string& text, bool from_stderr) {
    if (run.waiting.size() + text.size() > client_waiting_output_limit &&
        &run != runs_.front().get()) {
      run.left_out += text.size();
      return;
    }
    // Standard error in red, told apart from the output.
    if (from_stderr) run.waiting += "\x1b[31m";
    run.waiting += text;
    if (from_stderr) run.waiting += "\x1b[0m";
  }

  // On the command's thread, once it has ended.
  void finish(Run& run, const CommandResult& result) {
    const std::string out_rest = run.out.finish();
    const std::string err_rest = run.err.finish();
    UiChange change;
    if (!out_rest.empty()) keep(run, out_rest, false);
    if (!err_rest.empty()) keep(run, err_rest, true);
    std::string outcome = command_outcome(result);
    if (!result.exit_status && !result.end_signal && !result.cancelled && !result.text.empty()) {
      outcome += ": " + result.text;
    }
    if (run.left_out) {
      run.waiting += "\n(" + std::to_string(run.left_out) + " bytes of output left out)";
    }
    run.waiting += command_foot(outcome, run.command);
    run.ended = true;
    show_runs();
    std::erase_if(running_, [&](const auto& control) { return control == run.control; });
    show_running();
  }

  static boost::asio::awaitable<void> run_task(ClientPage* page, std::shared_ptr<Run> run) {
    try {
      // The child and the wait for the toolkit lock both stay off the run time's workers.
      // A named function object: g++ 12 may destroy temporaries of a co_await expression twice.
      std::function<void()> work = [page, run] {
        const CommandResult result = run_command(run->command, run->control.get(),
                                                 [&](std::string_view bytes, bool from_stderr) {
                                                   page->add_output(*run, bytes, from_stderr);
                                                 });
        page->finish(*run, result);
      };
      const bool ran = co_await run_off_workers(std::move(work));
      if (!ran) page->finish(*run, {false, "cannot start a thread for the command"});
    } catch (const std::exception& e) {
      std::fprintf(stderr, "command task failed: %s\n", e.what());
    }
  }

  void cancel_all() {
    for (const auto& control : running_) control->cancel();
  }

  void clear() {
    terminal_->clear_text();
    // The entry still showing its output keeps a head.
    if (!runs_.empty() && !runs_.front()->ended) {
      const std::string head = command_head(utc_timestamp(), runs_.front()->command);
      terminal_->append(head.data(), static_cast<int>(head.size()));
    }
  }

  int running() const { return static_cast<int>(running_.size()); }

  void show_running() {
    run_label_ = running_.empty()
                     ? "run command"
                     : "run command   (" + std::to_string(running_.size()) + " running)";
    run_button_->label(run_label_.c_str());
    run_button_->redraw();
    if (running_.empty() == !cancel_button_->visible()) return;
    if (running_.empty()) {
      cancel_button_->hide();
    } else {
      cancel_button_->show();
    }
    if (auto* bar = dynamic_cast<Flex*>(cancel_button_->parent())) bar->layout();
    if (parent()) parent()->redraw();
  }

  CommandInput* command_ = nullptr;
  Terminal* terminal_ = nullptr;
  Fl_Button* run_button_ = nullptr;
  Fl_Button* cancel_button_ = nullptr;

 private:
  boost::asio::any_io_executor executor_;
  // Both changed only with the toolkit lock held.
  std::deque<std::shared_ptr<Run>> runs_;
  std::vector<std::shared_ptr<CommandControl>> running_;
  std::string run_label_;
};

void on_run(Fl_Widget*, void* page) {
  static_cast<ClientPage*>(page)->run();
}

Fl_Button* tool_button(const char* label, Fl_Callback* callback, void* data) {
  auto* button = new Fl_Button(0, 0, 10, scaled(24), label);
  button->color(FL_WHITE);
  button->labelsize(scaled(12));
  button->callback(callback, data);
  return button;
}

void on_cancel(Fl_Widget*, void* page) {
  static_cast<ClientPage*>(page)->cancel_all();
}

void on_clear(Fl_Widget*, void* page) {
  static_cast<ClientPage*>(page)->clear();
}

void on_export(Fl_Widget*, void* terminal) {
  export_terminal(*static_cast<Terminal*>(terminal), client_export_name);
}

}  // namespace

// The first call sends SIGTERM, later ones SIGKILL. Before the process has started only the flag
// is set, and started() acts on it.
void CommandControl::cancel() {
  std::lock_guard lock(mutex_);
  // Asked again, it insists: a command may ignore SIGTERM.
  const int signal = cancelled_.exchange(true) ? SIGKILL : SIGTERM;
  // A negative number addresses the whole process group, which run_command() creates with the
  // shell as its leader. Zero must be kept out: kill(0) would signal the console's own group.
  if (pid_ > 0) ::kill(-pid_, signal);
}

// Covers a cancel that came before the process existed. Under the mutex, either cancel() sees the
// pid or this sees the flag, so the request is not lost.
void CommandControl::started(int pid) {
  std::lock_guard lock(mutex_);
  pid_ = pid;
  if (cancelled_) ::kill(-pid_, SIGTERM);
}

// From here on a cancel sends no signal; the system may give the number of a reaped process to
// another one.
void CommandControl::ended() {
  std::lock_guard lock(mutex_);
  pid_ = 0;
}

// The order matters: a command ended by Cancel usually has an end signal as well, but reads
// "cancelled". With neither status nor signal, the process was not started or could not be waited
// for.
std::string command_outcome(const CommandResult& result) {
  if (result.cancelled) return "cancelled";
  if (result.exit_status) return "exit status " + std::to_string(*result.exit_status);
  if (result.end_signal) return "ended by signal " + std::to_string(result.end_signal);
  return "could not run";
}

CommandResult run_command(const std::string& command_line, CommandControl* control,
                          const CommandOutput& on_output) {
  int out[2];
  int err[2];
  // Close-on-exec, so that children started meanwhile by other threads do not inherit them.
  if (::pipe2(out, O_CLOEXEC) != 0) return {false, std::strerror(errno)};
  if (::pipe2(err, O_CLOEXEC) != 0) {
    const int error = errno;
    ::close(out[0]);
    ::close(out[1]);
    return {false, std::strerror(error)};
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  // Nothing else is inherited: not the engine's listening socket (a child that outlives its
  // command would keep the port from the next engine), nor the X connection.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);

  // Node.js ignores SIGPIPE and worker threads may block signals; the shell gets the defaults.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t no_signals;
  sigemptyset(&no_signals);
  posix_spawnattr_setsigmask(&attributes, &no_signals);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGXFSZ);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  // A group of its own, so that cancelling reaches what the shell started, too.
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  char sh[] = "sh";
  char dash_c[] = "-c";
  char* argv[] = {sh, dash_c, const_cast<char*>(command_line.c_str()), nullptr};
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, "sh", &actions, &attributes, argv, child_environment());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(out[1]);
  ::close(err[1]);
  if (spawned != 0) {
    ::close(out[0]);
    ::close(err[0]);
    return {false, std::strerror(spawned)};
  }

  if (control) control->started(pid);
  std::string stdout_text;
  std::string stderr_text;
  drain(out[0], err[0], stdout_text, stderr_text, on_output);
  ::close(out[0]);
  ::close(err[0]);

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      if (control) control->ended();
      return {false, std::strerror(errno)};
    }
  }
  if (control) control->ended();
  const bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  CommandResult result = decoded(ok, ok ? std::move(stdout_text) : std::move(stderr_text));
  if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.end_signal = WTERMSIG(status);
  result.cancelled = control && control->cancelled();
  return result;
}

// Suspends the calling coroutine while `work` runs on a detached thread. Gives true once `work`
// has ended, even by a standard exception, and false when no thread could be started, in which
// case `work` has not run.
boost::asio::awaitable<bool> run_off_workers(std::function<void()> work) {
  auto initiate = [](auto handler, std::function<void()> work) {
    // Shared, so that the handler survives a thread that could not be started.
    auto pending = std::make_shared<std::optional<decltype(handler)>>(std::move(handler));
    // While only the detached thread is busy, the executor has nothing queued; the guard keeps its
    // context from running out of work and stopping before the handler is posted.
    auto guard = boost::asio::make_work_guard(boost::asio::get_associated_executor(**pending));
    auto complete = [pending, guard](bool ran) mutable {
      boost::asio::post(guard.get_executor(), [pending, ran]() mutable {
        // Moved out and the slot emptied before the call, so that nothing of the handler stays
        // behind while the coroutine goes on. Posting makes it resume on its own executor, not on
        // the command's thread.
        auto handler = std::move(**pending);
        pending->reset();
        std::move(handler)(ran);
      });
      guard.reset();
    };
    try {
      std::thread([complete, work = std::move(work)]() mutable {
        // An exception that left the thread's function would end the whole process.
        try {
          work();
        } catch (const std::exception& e) {
          std::fprintf(stderr, "command thread failed: %s\n", e.what());
        }
        complete(true);
      }).detach();
    } catch (const std::system_error&) {
      complete(false);
    }
  };
  co_return co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(bool)>(
      initiate, boost::asio::use_awaitable, std::move(work));
}

std::string command_head(std::string_view timestamp, std::string_view command) {
  std::string head = "  [";
  head.append(timestamp).append("]  started\n-------------------------\n$ ");
  head.append(command).append("\n\n");
  return head;
}

std::string command_foot(std::string_view outcome, std::string_view command) {
  std::string foot = "\n\x1b[1m== ";
  foot.append(outcome).append(": $ ").append(command).append("\x1b[0m\n\n");
  return foot;
}

namespace {

constexpr std::string_view replacement = "\xEF\xBF\xBD";

// The length of the sequence a lead byte starts; 0 for a byte that starts none.
std::size_t announced_length(unsigned char c) {
  if (c >= 0xC2 && c <= 0xDF) return 2;
  if (c >= 0xE0 && c <= 0xEF) return 3;
  if (c >= 0xF0 && c <= 0xF4) return 4;
  return 0;
}

void append_without_nul(std::string& out, std::string_view text) {
  for (std::size_t nul; (nul = text.find('\0')) != std::string_view::npos;) {
    out.append(text.substr(0, nul)).append(replacement);
    text.remove_prefix(nul + 1);
  }
  out.append(text);
}

}  // namespace

std::string Utf8Repair::feed(std::string_view bytes) {
  carry_.append(bytes);
  std::string out;
  out.reserve(carry_.size());
  std::string_view rest = carry_;
  while (!rest.empty()) {
    const std::size_t valid = valid_utf8_prefix(rest);
    append_without_nul(out, rest.substr(0, valid));
    rest.remove_prefix(valid);
    if (rest.empty()) break;
    const std::size_t needed = announced_length(static_cast<unsigned char>(rest[0]));
    const bool continued = std::all_of(rest.begin() + 1, rest.end(), [](char c) {
      return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
    });
    // Cut at the end of the piece: the rest comes with the next one.
    if (needed > rest.size() && continued) break;
    out.append(replacement);
    rest.remove_prefix(1);
  }
  carry_ = std::string(rest);
  return out;
}

std::string Utf8Repair::finish() {
  const bool cut = !carry_.empty();
  carry_.clear();
  return cut ? std::string(replacement) : std::string();
}

std::string default_client_command(std::uint16_t port) {
  return "curl -sS -i http://localhost:" + std::to_string(port) + "/";
}

ClientTab build_client_tab(std::uint16_t port, const boost::asio::any_io_executor& executor) {
  auto* page = new ClientPage(fill_current_group(), executor);
  page->type(Flex::ROW);
  page->gap(5);

  const Rect inner = fill_current_group();
  auto* column = new Flex(inner.x, inner.y, inner.w, inner.h);
  column->type(Flex::COLUMN);
  column->gap(4);

  auto* command_row = new Flex(0, 0, 630, 60);
  command_row->label("");
  auto* command = new CommandInput(0, 0, 0, 0);
  command->size(630, scaled(30));
  // -sS: no progress table in the entry, but errors still shown.
  command->value(default_client_command(port).c_str());
  // Enter runs the command, as in a terminal.
  command->when(FL_WHEN_ENTER_KEY_ALWAYS);
  command->callback(on_run, page);
  command->restore();
  auto* run_button = new Fl_Button(0, 0, 0, 0, "run command");
  run_button->size(0, scaled(30));
  run_button->callback(on_run, page);
  command_row->end();
  column->fixed(command_row, scaled(60));

  // The tools in a bar of their own, above the entries: they never cover a line.
  auto* bar = begin_tool_bar();
  new Fl_Box(0, 0, 10, 10);  // the room left of the buttons
  auto* cancel_button = tool_button("Cancel", on_cancel, page);
  cancel_button->tooltip("Stop the commands that still run");
  cancel_button->hide();
  bar->fixed(cancel_button, scaled(60));
  auto* clear_button = tool_button("Clear", on_clear, page);
  clear_button->tooltip("Remove every entry");
  bar->fixed(clear_button, scaled(54));
  auto* export_button = add_export_button(on_export, nullptr);
  bar->fixed(export_button, scaled(60));
  bar->end();
  column->fixed(bar, scaled(tool_bar_height));

  auto* terminal = new CopyOnClickTerminal(0, 0, 0, 0);
  terminal->size(630, 320);
  terminal->ansi(true);
  terminal->color(FL_DARK_BLUE);
  // Long outputs too keep the entries around them.
  terminal->history_rows(client_history_rows);
  export_button->user_data(terminal);
  column->end();
  page->end();

  page->command_ = command;
  page->terminal_ = terminal;
  page->run_button_ = run_button;
  page->cancel_button_ = cancel_button;
  return {page, command, run_button, terminal, export_button, cancel_button, clear_button};
}

bool run_in_client_page(Fl_Widget* page, const std::string& command) {
  auto* client = dynamic_cast<ClientPage*>(page);
  if (!client) return false;
  client->command_->value(command.c_str());
  client->run();
  return true;
}

int running_commands(const Fl_Widget* page) {
  const auto* client = dynamic_cast<const ClientPage*>(page);
  return client ? client->running() : 0;
}

void stop_commands(Fl_Widget* page, double grace_seconds) {
  auto* client = dynamic_cast<ClientPage*>(page);
  if (!client || client->running() == 0) return;
  client->cancel_all();
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(static_cast<int>(grace_seconds * 1000));
  while (client->running() > 0 && std::chrono::steady_clock::now() < deadline) Fl::wait(0.02);
  // Asked again, each one insists.
  client->cancel_all();
}

}  // namespace respondo::console
