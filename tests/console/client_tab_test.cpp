/*
 * Drives the client tab and the command runner behind it with real shell commands, and compares
 * what the terminal shows, what is exported and what is returned. A ClientPage builds the tab in a
 * window on its own runtime; tests start commands through the run button's callback and then pump
 * the event loop until the expected text turns up. Since timestamps differ from run to run,
 * without_timestamps blanks them and entry builds the text to compare with. Where the order of
 * events matters, files created by the test or by a command serve as signals between them.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include <fcntl.h>
#include <unistd.h>

#include <FL/Fl_Double_Window.H>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "console/app/tabs/client_tab.hpp"
#include "console/app/ui.hpp"
#include "console_test_util.hpp"

namespace respondo::console {
namespace {

namespace fs = std::filesystem;
using testing::build_in_frame;
using testing::Geometry;
using testing::geometry;
using testing::pump_until;
using testing::temp_dir;
using testing::terminal_text;
using testing::TestRuntime;

struct ClientPage {
  std::unique_ptr<TestRuntime> runtime;
  Fl_Double_Window window{630, 440, "Respondesk"};
  ClientTab tab;
  explicit ClientPage(std::uint16_t port = 3001, int workers = 2)
      : runtime(std::make_unique<TestRuntime>(workers)) {
    tab = build_in_frame(window, [&] { return build_client_tab(port, runtime->executor()); });
  }
  // As the first member the runtime would be destroyed last. Resetting it here ends it while the
  // window and the tab's widgets still exist.
  ~ClientPage() { runtime.reset(); }
  void run(const std::string& command) {
    tab.command->value(command.c_str());
    tab.run_button->do_callback();
  }
  // The text is returned even if `part` never showed up, so the caller's own expectation fails and
  // can print what was there.
  std::string wait_for(const std::string& part) {
    pump_until([&] { return terminal_text(*tab.terminal).find(part) != std::string::npos; });
    return terminal_text(*tab.terminal);
  }
};

// Lets the commands still running end before the page goes.
void runtime_wait(ClientPage& page) {
  pump_until([&] { return running_commands(page.tab.page) == 0; });
}

bool is_timestamp(std::string_view text) {
  // A `d` stands for a digit; every other character must match as it is. The shape is 23
  // characters long, a number without_timestamps relies on.
  static constexpr std::string_view shape = "dddd-dd-dd dd:dd:dd UTC";
  if (text.size() != shape.size()) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if (shape[i] == 'd' ? !digit : text[i] != shape[i]) return false;
  }
  return true;
}

// The text with every entry's timestamp replaced by "T", so that it can be compared exactly.
std::string without_timestamps(const std::string& text) {
  std::string out;
  std::size_t at = 0;
  for (;;) {
    const auto open = text.find("  [", at);
    // An entry's stamp takes 27 characters: 3 for the opening blanks and bracket, 23 for the time,
    // 1 for the closing bracket at open + 26. The length is checked first, so that neither the
    // substr nor the index runs past the end.
    if (open == std::string::npos || open + 27 > text.size() ||
        !is_timestamp(std::string_view(text).substr(open + 3, 23)) || text[open + 26] != ']') {
      return out + text.substr(at);
    }
    out += text.substr(at, open - at) + "  [T]";
    at = open + 27;
  }
}

// An entry as the terminal shows it (rows lose their trailing blanks: "$ " alone is "$").
std::string entry(const std::string& command, const std::string& output,
                  const std::string& outcome = "exit status 0") {
  // The result holds one entry. Callers append one more newline after the last entry, as the
  // terminal's text ends with it.
  const std::string shown = "$" + (command.empty() ? "" : " " + command);
  return "  [T]  started\n-------------------------\n" + shown + "\n\n" + output +
         "\n== " + outcome + ": " + shown + "\n\n";
}

TEST(ClientTab, BuildsTheCommandRowTerminalAndExport) {
  ClientPage page(8080);
  const auto& tab = page.tab;
  EXPECT_STREQ(tab.page->label(), "Client\t\t");
  EXPECT_EQ(tab.page->type(), Flex::ROW);
  EXPECT_EQ(tab.page->gap(), 5);
  EXPECT_STREQ(tab.command->value(), "curl -sS -i http://localhost:8080/");
  EXPECT_STREQ(tab.run_button->label(), "run command");
  EXPECT_STREQ(tab.export_button->label(), "Export");
  EXPECT_EQ(tab.export_button->color(), FL_WHITE);
  EXPECT_EQ(tab.terminal->color(), FL_DARK_BLUE);
  EXPECT_TRUE(tab.terminal->ansi());

  // page > column > (command row > (field, button), tool bar > (room, cancel, clear, export),
  // terminal): the tools never cover an entry.
  ASSERT_EQ(tab.page->children(), 1);
  // The cast gives null for a widget that is not a Flex, and the assertion then ends the test
  // before the pointer is used.
  auto* column = dynamic_cast<Flex*>(tab.page->child(0));
  ASSERT_NE(column, nullptr);
  EXPECT_EQ(column->type(), Flex::COLUMN);
  ASSERT_EQ(column->children(), 3);
  auto* row = dynamic_cast<Flex*>(column->child(0));
  ASSERT_NE(row, nullptr);
  EXPECT_TRUE(column->fixed(row));
  auto* bar = column->child(1)->as_group();
  EXPECT_EQ(column->child(2), tab.terminal);
  EXPECT_EQ(row->type(), Flex::COLUMN);
  EXPECT_EQ(row->gap(), 0);
  EXPECT_STREQ(row->label(), "");
  ASSERT_EQ(row->children(), 2);
  EXPECT_EQ(row->child(0), tab.command);
  EXPECT_EQ(row->child(1), tab.run_button);
  ASSERT_EQ(bar->children(), 4);
  EXPECT_EQ(bar->child(1), tab.cancel_button);
  EXPECT_EQ(bar->child(2), tab.clear_button);
  EXPECT_EQ(bar->child(3), tab.export_button);
  EXPECT_FALSE(tab.cancel_button->visible());

  // The heights add up to the window's 440: the page starts at 30, the command row takes 30 to 90,
  // the tool bar starts 4 below it at 94, and the terminal fills 128 to 440, which is 312.
  EXPECT_EQ(geometry(tab.page), (Geometry{0, 30, 630, 410}));
  EXPECT_EQ(geometry(row), (Geometry{0, 30, 630, 60}));
  EXPECT_EQ(geometry(tab.command), (Geometry{0, 30, 630, 30}));
  EXPECT_EQ(geometry(tab.run_button), (Geometry{0, 60, 630, 30}));
  EXPECT_EQ(geometry(bar), (Geometry{0, 94, 630, tool_bar_height}));
  EXPECT_EQ(tab.export_button->x() + tab.export_button->w(), 630 - 4);
  EXPECT_EQ(geometry(tab.terminal), (Geometry{0, 128, 630, 312}));
}

TEST(ClientTab, DefaultCommandUsesThePortGiven) {
  ClientPage page(3001);
  EXPECT_STREQ(page.tab.command->value(), "curl -sS -i http://localhost:3001/");
}

// Each run is an entry: its head at once, the output as it comes (standard error in red), and
// a foot with how it ended; bytes that are not UTF-8 show as U+FFFD.
TEST(ClientTab, RunAppendsTimestampedEntries) {
  struct Case {
    std::string command;
    std::string output;
    std::string outcome;
    bool red = false;
  };
  // The doubled backslashes reach the shell's printf as octal escapes: 303 251 is a valid two-byte
  // character, while 377 and the zero byte each turn into U+FFFD. The colour codes around `green`
  // must not show up as text.
  const std::vector<Case> cases = {
      {"printf 'hello'", "hello", "exit status 0"},
      {"printf 'broken' >&2; exit 1", "broken", "exit status 1", true},
      {"printf 'caf\\303\\251 \\377 \\000 end'", "caf\xc3\xa9 \xEF\xBF\xBD \xEF\xBF\xBD end",
       "exit status 0"},
      {"", "", "exit status 0"},
      {"printf '\\033[32mgreen\\033[0m'", "green", "exit status 0"},
      {"kill -9 $$", "", "ended by signal 9"},
  };
  for (const auto& c : cases) {
    // A new page for each case, so that the terminal holds just the one entry compared below.
    ClientPage page;
    page.run(c.command);
    const std::string foot = "== " + c.outcome + ":";
    const std::string text = page.wait_for(foot);
    EXPECT_EQ(without_timestamps(text), entry(c.command, c.output, c.outcome) + "\n") << c.command;
    if (c.red) {
      int at = 0;
      // The two newlines tie the match to the start of the output; the command line above it
      // contains the same word, but after a quote. Skipping them puts `at` on the first character
      // of the output.
      ASSERT_TRUE(page.tab.terminal->buffer()->search_forward(0, ("\n\n" + c.output).c_str(), &at));
      at += 2;
      // The style buffer runs parallel to the text, one style byte per character. FLTK packs a
      // colour as red, green, blue and index bytes, so this one is pure red at d0.
      EXPECT_EQ(page.tab.terminal->style_color(page.tab.terminal->style_buffer().byte_at(at)),
                0xd0000000u);
    }
  }
}

// A running command's entry shows at once, with its output so far; a later command's entry
// follows it whole.
TEST(ClientTab, OutputShowsWhileTheCommandRuns) {
  ClientPage page;
  const auto dir = temp_dir("client-streaming");
  const std::string flag = (dir / "go").string();
  // The loop keeps the first command alive until the test creates the flag file, so the second is
  // started while the first still runs.
  page.run("printf 'early\\n'; while [ ! -e '" + flag + "' ]; do sleep 0.05; done; echo late");
  page.run("echo second");
  // Only output can match: the command line shows a backslash and an n where this has a real
  // newline.
  std::string text = page.wait_for("early\n");
  EXPECT_EQ(without_timestamps(text).rfind("  [T]  started\n", 0), 0u) << text;
  EXPECT_EQ(text.find("\nlate\n"), std::string::npos);
  // A condition that never holds pumps events for the full second, which gives the second command
  // time to finish.
  pump_until([] { return false; }, std::chrono::seconds(1));
  // This would also match the end of the command line in the second entry's head, so not even the
  // head may show yet.
  EXPECT_EQ(terminal_text(*page.tab.terminal).find("second\n"), std::string::npos)
      << "the later entry waits for the earlier one";
  // Creating the file releases the first command, after which both entries can complete.
  std::ofstream(flag) << "";
  text = page.wait_for("== exit status 0: $ echo second");
  const std::string first =
      "printf 'early\\n'; while [ ! -e '" + flag + "' ]; do sleep 0.05; done; echo late";
  EXPECT_EQ(without_timestamps(text),
            entry(first, "early\nlate\n") + entry("echo second", "second\n") + "\n");
  fs::remove_all(dir);
}

TEST(Command, Utf8RepairReplacesWhatIsNotTextAndJoinsCutSequences) {
  Utf8Repair repair;
  // The lone first byte of a two-byte character is held back, and the next call completes it.
  EXPECT_EQ(repair.feed("caf\xc3"), "caf");
  EXPECT_EQ(repair.feed("\xa9!"), "\xc3\xa9!");
  // The length is given because the text contains a zero byte. The expected literal is split so
  // that the b is not read as part of the hex escape before it.
  EXPECT_EQ(repair.feed(std::string("a\0b\xff", 4)),
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD");
  // Each of the three bytes is replaced on its own, rather than the sequence as a whole.
  EXPECT_EQ(repair.feed("\xed\xa0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD") << "a surrogate";
  // Two bytes of a three-byte character may still be completed, so nothing comes out until finish
  // gives one U+FFFD for both. The repair can then be fed afresh.
  EXPECT_EQ(repair.feed("\xe2\x82"), "");
  EXPECT_EQ(repair.finish(), "\xEF\xBF\xBD");
  EXPECT_EQ(repair.feed("ok"), "ok");
  EXPECT_EQ(repair.finish(), "");
}

// The engine's log is coloured for the window; commands still get the environment as it was.
TEST(ClientTab, CommandsSeeTheEnvironmentWithoutTheLogsColourSwitch) {
  ::unsetenv("CLICOLOR_FORCE");
  colour_the_engine_log();
  EXPECT_STREQ(std::getenv("CLICOLOR_FORCE"), "1");
  ClientPage page;
  // What changes later reaches the commands too.
  ::setenv("RESPONDESK_LATER", "later", 1);
  // The shell prints `unset` only when the variable is absent, not when it is merely empty, and
  // `path` only when PATH is set.
  page.run("echo \"colour ${CLICOLOR_FORCE-unset} ${PATH+path} $RESPONDESK_LATER\"");
  const std::string text = page.wait_for("\n\ncolour ");
  ::unsetenv("RESPONDESK_LATER");
  EXPECT_NE(text.find("\n\ncolour unset path later\n"), std::string::npos) << text;
}

TEST(ClientTab, CommandsDoNotHoldAWorkerWhileTheyRun) {
  // One worker only: the first command can succeed only if the second runs meanwhile.
  ClientPage page(3001, 1);
  const auto dir = temp_dir("client-concurrency");
  const std::string flag = (dir / "go").string();
  // The loop gives up after 200 rounds of 0.05 seconds, about 10 seconds, so a blocked worker
  // makes the test fail instead of hang.
  page.run("i=0; while [ ! -e '" + flag +
           "' ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done;" + " [ -e '" + flag +
           "' ] && echo first");
  page.run("touch '" + flag + "' && echo second");
  // Entries show in the order the commands were started, so once the second one's foot is there,
  // the first entry is complete as well.
  const std::string text = page.wait_for("== exit status 0: $ touch");
  EXPECT_NE(text.find("\n\nsecond\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\n\nfirst\n"), std::string::npos) << text;
  fs::remove_all(dir);
}

// A running command shows that it runs and can be cancelled, with what it started.
TEST(ClientTab, RunningCommandsCanBeCancelled) {
  ClientPage page;
  page.window.show();
  EXPECT_FALSE(page.tab.cancel_button->visible());
  // The shell starts a background child and waits for it, so cancelling has to deal with more than
  // the shell itself.
  page.run("sleep 30 & wait");
  EXPECT_STREQ(page.tab.run_button->label(), "run command   (1 running)");
  EXPECT_TRUE(page.tab.cancel_button->visible());
  page.tab.cancel_button->do_callback();
  const std::string text = page.wait_for("== cancelled");
  EXPECT_NE(text.find("\n== cancelled: $ sleep 30 & wait\n"), std::string::npos) << text;
  EXPECT_TRUE(pump_until([&] { return !page.tab.cancel_button->visible(); }));
  EXPECT_STREQ(page.tab.run_button->label(), "run command");

  // One that ignores SIGTERM goes at the second press.
  const auto dir = temp_dir("client-cancel");
  const auto ready = dir / "trapped";
  // An ignored signal stays ignored in programs the shell starts, so `sleep` withstands SIGTERM
  // too. The file is touched after the trap is set; waiting for it keeps the first press from
  // coming too early.
  page.run("trap '' TERM; touch '" + ready.string() + "'; sleep 30; echo survived");
  ASSERT_TRUE(pump_until([&] { return fs::exists(ready); }));
  page.tab.cancel_button->do_callback();
  // One second of pumping shows that the command outlives the first press: the button must still
  // be visible afterwards.
  pump_until([] { return false; }, std::chrono::seconds(1));
  EXPECT_TRUE(page.tab.cancel_button->visible());
  page.tab.cancel_button->do_callback();
  EXPECT_TRUE(pump_until([&] { return !page.tab.cancel_button->visible(); }));
  // The newlines restrict this to output, since the command line itself contains the word.
  EXPECT_EQ(terminal_text(*page.tab.terminal).find("\n\nsurvived"), std::string::npos);
  fs::remove_all(dir);
}

// Up and Down in the field go back through the commands run, and forth to the draft.
TEST(ClientTab, UpAndDownRecallEarlierCommands) {
  ClientPage page;
  page.window.show();
  for (const char* command : {"echo one", "echo two", "echo two"}) page.run(command);
  page.tab.command->value("draft");
  // Hands the field a key event directly. The key is taken from FLTK's global state, which is set
  // back to 0 so that later events do not see it.
  auto press = [&](int key) {
    Fl::e_keysym = key;
    page.tab.command->take_focus();
    page.tab.command->handle(FL_KEYBOARD);
    Fl::e_keysym = 0;
    return std::string(page.tab.command->value());
  };
  // The history holds `echo one` and `echo two`. Up stops at the oldest, and Down past the newest
  // brings back the unsent draft.
  EXPECT_EQ(press(FL_Up), "echo two");  // a repeat is kept once
  EXPECT_EQ(press(FL_Up), "echo one");
  EXPECT_EQ(press(FL_Up), "echo one");
  EXPECT_EQ(press(FL_Down), "echo two");
  EXPECT_EQ(press(FL_Down), "draft");
  runtime_wait(page);
}

// The commands run are there to recall at the next start.
TEST(ClientTab, HistoryIsKeptBetweenStarts) {
  {
    ClientPage page;
    page.run("echo kept");
    page.run("echo newest");
    runtime_wait(page);
  }
  ClientPage page;
  page.tab.command->value("");
  Fl::e_keysym = FL_Up;
  page.tab.command->handle(FL_KEYBOARD);
  EXPECT_STREQ(page.tab.command->value(), "echo newest");
  page.tab.command->handle(FL_KEYBOARD);
  Fl::e_keysym = 0;
  EXPECT_STREQ(page.tab.command->value(), "echo kept");
}

TEST(ClientTab, ExportButtonWritesThePresetFileName) {
  ClientPage page;
  page.run("printf '\\033[35mmagenta\\033[0m'");
  page.wait_for("== exit status 0");
  const auto dir = temp_dir("client-export");
  ::setenv("RESPONDESK_EXPORT_DIR", dir.c_str(), 1);
  // The variable tells the export where to write and is removed right after the callback, so that
  // later tests do not inherit it.
  page.tab.export_button->do_callback();
  ::unsetenv("RESPONDESK_EXPORT_DIR");
  std::ifstream in(dir / "respondesk-client.log");
  std::stringstream stream;
  stream << in.rdbuf();
  const std::string content = stream.str();
  EXPECT_EQ(without_timestamps(content),
            entry("printf '\\033[35mmagenta\\033[0m'", "magenta") + "\n");
  // The exported file is plain text: the colour codes the command printed are gone.
  EXPECT_EQ(content.find('\x1b'), std::string::npos);
  fs::remove_all(dir);
}

TEST(Command, RunsThroughTheShell) {
  struct Case {
    std::string command;
    bool ok;
    std::string text;
  };
  // The text is standard output on success and standard error on failure. Output that is not valid
  // UTF-8 makes the result a failure even at exit status 0, with the offset of the first bad byte:
  // 2 after `ok`. The `cat` case ends only because standard input is empty, and `yes` only because
  // `head` closes the pipe.
  const std::vector<Case> cases = {
      {"printf out; printf err >&2", true, "out"},
      {"printf out; printf err >&2; exit 3", false, "err"},
      {"kill -9 $$", false, ""},
      {"", true, ""},
      {"cat; echo read-nothing", true, "read-nothing\n"},
      {"printf 'caf\\303\\251'", true, "caf\xc3\xa9"},
      {"printf 'ok\\377'", false, "invalid utf-8 sequence at byte 2"},
      {"printf '\\377' >&2; exit 1", false, "invalid utf-8 sequence at byte 0"},
      {"echo \"$0\" \"$#\"", true, "sh 0\n"},
      {"yes | head -n 2", true, "y\ny\n"},
  };
  for (const auto& c : cases) {
    const CommandResult result = run_command(c.command);
    EXPECT_EQ(result.ok, c.ok) << c.command;
    EXPECT_EQ(result.text, c.text) << c.command;
  }
}

TEST(Command, CollectsLargeOutputOnBothStreams) {
  // 300000 bytes are more than a pipe holds by default on Linux. The shell keeps standard output
  // open while the second half fills standard error, so reading one stream to its end before the
  // other would block for good.
  const CommandResult result = run_command(
      "head -c 300000 /dev/zero | tr '\\0' a; head -c 300000 /dev/zero | tr '\\0' b >&2");
  ASSERT_TRUE(result.ok);
  EXPECT_EQ(result.text, std::string(300000, 'a'));
}

TEST(Command, ChildInheritsNoDescriptorsButTheStandardOnes) {
  // Like a listening socket of the engine: open, and not close-on-exec.
  const int fd = ::open("/dev/null", O_RDONLY);
  // Descriptors 0 to 2 are the standard ones the child is meant to have, so the test needs a
  // higher one.
  ASSERT_GE(fd, 3);
  // `$$` is the shell's own process id, so the command looks for the number among the descriptors
  // the shell itself holds.
  const CommandResult result =
      run_command("[ -e /proc/$$/fd/" + std::to_string(fd) + " ] && echo leaked || echo clean");
  ::close(fd);
  EXPECT_EQ(result.text, "clean\n");
}

TEST(Command, ReportsAShellThatCannotStart) {
  // Copied into a string, because the pointer getenv returns may not survive the setenv that
  // follows.
  const std::string path = std::getenv("PATH");
  ::setenv("PATH", "/nonexistent", 1);
  // With no directory to find the shell in, starting it fails, and the text is the system's
  // message for that error. PATH is restored before the checks.
  const CommandResult result = run_command("echo never");
  ::setenv("PATH", path.c_str(), 1);
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.text, "No such file or directory");
}

TEST(Command, EntryLayout) {
  EXPECT_EQ(command_head("2024-05-01 13:45:09 UTC", "curl -i http://localhost:3001/"),
            "  [2024-05-01 13:45:09 UTC]  started\n-------------------------\n$ curl -i "
            "http://localhost:3001/\n\n");
  // The foot begins with a newline, so it starts on its own line even after output without one at
  // its end, such as that of `printf hello`. The escape codes make it bold.
  EXPECT_EQ(command_foot("exit status 1", "false"),
            "\n\x1b[1m== exit status 1: $ false\x1b[0m\n\n");
  // The log's clock: UTC, said as such.
  EXPECT_TRUE(is_timestamp(utc_timestamp())) << utc_timestamp();
}

}  // namespace
}  // namespace respondo::console
