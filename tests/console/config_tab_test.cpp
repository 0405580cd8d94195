// The Config and Middleware pages: the file-editor page, reading the file, saving it in place
// and the restart requests a save sends.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <FL/Fl_Double_Window.H>
#include <FL/Fl_Tabs.H>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "console/app/engine_status.hpp"
#include "console/app/tabs/config_tab.hpp"
#include "console/app/tabs/middleware_tab.hpp"
#include "console/app/widgets/question.hpp"
#include "console_test_util.hpp"
#include "engine/lib/config_check.hpp"

namespace respondo::console {
namespace {

namespace fs = std::filesystem;
using testing::build_in_frame;
using testing::Geometry;
using testing::geometry;
using testing::pump_until;
using testing::read_file;
using testing::temp_dir;
using testing::TestRuntime;

// The two-byte é and the closing "\r\n" are there on purpose: the tests compare whole files byte
// for byte, so a save that re-encoded the text or tidied its line endings would show. It ends in a
// newline after its fifth line, which the line number check in the first test relies on.
constexpr const char* config_text =
    "[listener]\nport = 4000\n\n[url.raw_paths]\n\"/\" = { text = \"caf\xc3\xa9\" }\r\n";

// Binary mode keeps "\n" and "\r\n" as given. The stream is a temporary, so it is flushed and
// closed by the end of the statement and the page can read the file straight after. An existing
// file is truncated in place, so its mode stays as it was.
void write_file(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// A directory iterator gives its entries in no set order, so the names are sorted before they are
// compared. Tests use the list to prove that a save leaves no helper file beside the real one.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Answers the questions asked while it lives with `answer`, keeping the last message.
struct Answering {
  // The state is static because the asker below captures nothing and so has no object to write to.
  // Only one Answering can therefore be in use at a time, and its counts can still be read through
  // the class name.
  static inline int asked = 0;
  static inline int answer = 0;
  static inline std::string message;
  // Member initializers run before the constructor body, so this holds the asker that was in place
  // before the body replaces it.
  decltype(question_asker) before = question_asker;
  // The count starts at 0 for each object, so a test can expect exactly 1 after one save. The
  // message is not cleared and keeps the last text of an earlier object until a question is asked.
  explicit Answering(int with) {
    asked = 0;
    answer = with;
    question_asker = [](const std::string&, const std::string& text,
                        const std::vector<std::string>&, int) {
      ++asked;
      message = text;
      return answer;
    };
  }
  ~Answering() { question_asker = before; }
};

// The Config page in the window frame, with the restart task's end of the channel counting
// the requests it takes.
struct ConfigPage {
  // Declared before the channel, which is built on this runtime's context.
  std::unique_ptr<TestRuntime> runtime = std::make_unique<TestRuntime>();
  std::shared_ptr<RestartChannel> channel = std::make_shared<RestartChannel>(runtime->context(), 1);
  // Atomic because the counting coroutine runs in the runtime's context while the test reads the
  // number from its own code.
  std::atomic<int> restarts{0};
  fs::path dir;
  fs::path file;
  std::unique_ptr<Fl_Double_Window> window = std::make_unique<Fl_Double_Window>(630, 440);
  // A Result needs a value from the start, and the page can only be built in the constructor body,
  // once its file exists. Until then it holds an error.
  Result<FileEditorPage> page = make_error("not built");

  // `prepare` writes the files into the page's directory and gives the path to edit.
  explicit ConfigPage(const char* name,
                      const std::function<fs::path(const fs::path&)>& prepare = write_config,
                      ConfigChecker check = {})
      : dir(temp_dir(name)) {
    // The file must be there before the page is built: building reads it, and a missing file gives
    // an error instead of a page. With no checker given, texts such as "mine = 2" are saved
    // although check_config would refuse them for having no paths.
    file = prepare(dir);
    page = build_in_frame(*window, [&] {
      return build_config_tab(file.string(), std::make_shared<RestartSender>(channel),
                              runtime->executor(), check);
    });
    // This stands in for the engine's restart task. Each request received adds one to the count,
    // so tests can tell one restart from two and notice one that should not have been sent.
    boost::asio::co_spawn(
        runtime->context(),
        // Its own copy of the channel: it may start only after the page is gone.
        [this, channel = channel]() -> boost::asio::awaitable<void> {
          for (;;) {
            // as_tuple hands the error back as a value instead of throwing it, so a closed channel
            // ends the loop quietly.
            auto [ec] =
                co_await channel->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
            if (ec) co_return;
            ++restarts;
          }
        },
        boost::asio::detached);
  }
  // The default `prepare`. The mode is set explicitly so that it does not depend on the umask, and
  // 0640 is what the save test expects to find on the new file.
  static fs::path write_config(const fs::path& dir) {
    write_file(dir / "my.toml", config_text);
    ::chmod((dir / "my.toml").c_str(), 0640);
    return dir / "my.toml";
  }
  // The page holds the last sender: the channel closes with it, which ends the counter.
  ~ConfigPage() {
    // The order matters. The widgets go first, and with them the page's sender; then the channel
    // is closed so the counter's pending receive ends; the runtime goes after the channel, which
    // was built on its context. The directory is removed last, when nothing is left to use it.
    window.reset();
    channel->close();
    channel.reset();
    runtime.reset();
    fs::remove_all(dir);
  }
  void save() { page->button->do_callback(); }
  std::string status() const { return page->status->value(); }
  // Runs the event loop until the count is exactly the expected one. The count covers the page's
  // whole life, so a test with several saves passes the running total, not the number since the
  // last check.
  bool settled(int expected_restarts) {
    return pump_until([&] { return restarts == expected_restarts; });
  }
};

TEST(ConfigTab, BuildsTheFileEditorPage) {
  ConfigPage config("config-build");
  ASSERT_TRUE(config.page.ok()) << config.page.error();
  const FileEditorPage& page = *config.page;
  EXPECT_STREQ(page.page->label(), "Config\t\t");
  EXPECT_EQ(page.page->type(), Flex::ROW);
  EXPECT_EQ(page.page->gap(), 5);
  ASSERT_EQ(page.page->children(), 1);
  EXPECT_EQ(page.page->child(0), page.column);
  EXPECT_EQ(page.column->type(), Flex::COLUMN);
  EXPECT_EQ(page.column->gap(), 10);
  ASSERT_EQ(page.column->children(), 4);
  EXPECT_EQ(page.column->child(0), page.path_label);
  EXPECT_EQ(page.column->child(1), page.editor);
  EXPECT_EQ(page.column->child(2), page.message);
  EXPECT_FALSE(page.message->visible()) << "no fault to show";
  EXPECT_EQ(page.column->child(3), page.button_row);
  EXPECT_EQ(page.button_row->type(), Flex::ROW);
  EXPECT_EQ(page.button_row->gap(), 10);
  ASSERT_EQ(page.button_row->children(), 2);
  EXPECT_EQ(page.button_row->child(0), page.button);
  EXPECT_EQ(page.button_row->child(1), page.status);

  EXPECT_EQ(std::string(page.path_label->label()), config.file.string());
  EXPECT_EQ(page.editor->buffer(), page.buffer);
  // Compares the whole text, so the é and the "\r" must have come through the editor's buffer
  // unchanged.
  EXPECT_EQ(buffer_text(*page.buffer), config_text);
  EXPECT_EQ(page.editor->color(), fl_rgb_color(255, 238, 204));
  // Monospace text; the gutter holds the numbers of this 5-line file with a margin.
  EXPECT_EQ(page.editor->textfont(), FL_COURIER);
  // The file has five newlines, and the cursor can also stand on the empty line after the last
  // one. The width is therefore worked out for 6 lines, not 5.
  EXPECT_EQ(page.editor->linenumber_width(), line_number_width(6, page.editor->textsize()));
#if FL_ABI_VERSION >= 10303 || FL_API_VERSION >= 10400
  // Debian's FLTK 1.3.8 keeps the older ABI, where the line numbers take the text's size.
  EXPECT_EQ(page.editor->linenumber_size(), 10);
#endif
  EXPECT_STREQ(page.button->label(), "Save and Restart");
  EXPECT_EQ(page.status->color(), FL_BLUE);
  EXPECT_EQ(page.status->textcolor(), FL_WHITE);
  EXPECT_STREQ(page.status->value(), "");

  // The tab captions take the top 30 of the 440 pixels, leaving 410. The path takes 20, the button
  // row 30 and the two gaps 10 each, so the editor gets 410 - 20 - 30 - 20 = 340. The hidden
  // message takes neither height nor a gap. In the row, (630 - 10) / 2 = 310 for each half, and
  // the status starts at 310 + 10 = 320.
  EXPECT_EQ(geometry(page.page), (Geometry{0, 30, 630, 410}));
  EXPECT_EQ(geometry(page.path_label), (Geometry{0, 30, 630, 20}));
  EXPECT_EQ(geometry(page.editor), (Geometry{0, 60, 630, 340}));
  EXPECT_EQ(geometry(page.button_row), (Geometry{0, 410, 630, 30}));
  EXPECT_EQ(geometry(page.button), (Geometry{0, 410, 310, 30}));
  EXPECT_EQ(geometry(page.status), (Geometry{320, 410, 310, 30}));
}

TEST(ConfigTab, SaveReplacesTheFileKeepingItsModeAndRequestsARestart) {
  ConfigPage config("config-save");
  ASSERT_TRUE(config.page.ok());
  // Taken before the first save, since the save puts a new file in place and the old mode can no
  // longer be read from it.
  const auto permissions = fs::status(config.file).permissions();
  struct stat before;
  ::stat(config.file.c_str(), &before);

  // Without edits: the same bytes again, and a restart.
  config.save();
  EXPECT_EQ(config.status(), "Config saved. Restarting...");
  ASSERT_TRUE(config.settled(1));
  EXPECT_EQ(read_file(config.file), config_text);
  struct stat after;
  ::stat(config.file.c_str(), &after);
  EXPECT_NE(after.st_ino, before.st_ino) << "written beside, then renamed over";
  EXPECT_EQ(fs::status(config.file).permissions(), permissions);
  EXPECT_EQ(after.st_mode & 07777, 0640u);

  // With edits; two quick saves restart twice.
  config.page->buffer->text("[listener]\nport = 4001\n");
  config.save();
  config.save();
  // One restart from the save above plus one for each of these two makes 3. A lower total would
  // mean that the second request was dropped or merged while the first was still waiting.
  ASSERT_TRUE(config.settled(3));
  EXPECT_EQ(read_file(config.file), "[listener]\nport = 4001\n");
  EXPECT_EQ(names_in(config.dir), std::vector<std::string>{"my.toml"});
}

TEST(ConfigTab, SaveThroughASymbolicLinkReplacesItsTarget) {
  // The link's target is relative, so it is resolved from the link's own directory. Renaming a new
  // file over the link itself would turn it into a plain file and leave "a = 1" in the target,
  // which the checks below would catch.
  ConfigPage config("config-link", [](const fs::path& dir) {
    fs::create_directories(dir / "real");
    write_file(dir / "real" / "target.toml", "a = 1\n");
    fs::create_symlink("real/target.toml", dir / "link.toml");
    return dir / "link.toml";
  });
  ASSERT_TRUE(config.page.ok());
  config.page->buffer->text("a = 2\n");
  config.save();
  ASSERT_TRUE(config.settled(1));
  EXPECT_TRUE(fs::is_symlink(config.file));
  EXPECT_EQ(read_file(config.dir / "real" / "target.toml"), "a = 2\n");
  // The helper file of a save must be gone from the target's directory too, not only from the
  // link's.
  EXPECT_EQ(names_in(config.dir / "real"), std::vector<std::string>{"target.toml"});
}

// Runs `work` as an unprivileged user when this process is root: root may write any file.
template <class Work>
void as_unprivileged(Work work) {
  // Only the effective user changes. The real user stays root, which is what allows the switch
  // back to 0 after the work. If the first switch fails, ASSERT_EQ returns from this function and
  // the work is not run at all.
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::seteuid(65534), 0);
  }
  work();
  if (root) {
    ASSERT_EQ(::seteuid(0), 0);
  }
}

TEST(ConfigTab, ReadOnlyFileIsNotSavedAndRestartsNothing) {
  // The directory is opened to everyone so that only the file's own mode stands in the way. A
  // rename needs write permission on the directory, not on the file it replaces, so without a look
  // at the file's mode the save would succeed.
  ConfigPage config("config-readonly");
  ASSERT_TRUE(config.page.ok());
  ::chmod(config.dir.c_str(), 0777);
  ::chmod(config.file.c_str(), 0444);
  config.page->buffer->text("lost = true\n");
  ::testing::internal::CaptureStderr();
  as_unprivileged([&] { config.save(); });
  const std::string errors = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(config.status(), "An internal error occurred ResourceNotFound");
  // The status shows a general message, while the path and the system's reason go to stderr.
  EXPECT_EQ(errors, "Failed to save file: " + config.file.string() + ": Permission denied\n");
  EXPECT_EQ(read_file(config.file), config_text);
  EXPECT_EQ(names_in(config.dir), std::vector<std::string>{"my.toml"});
  EXPECT_EQ(config.restarts, 0);
  // The error stays until the next save.
  ::chmod(config.file.c_str(), 0644);
  // The text was typed before the failed save and is not set again, so this also shows that a
  // failure leaves the edits in the editor.
  config.save();
  ASSERT_TRUE(config.settled(1));
  EXPECT_EQ(read_file(config.file), "lost = true\n");
}

TEST(ConfigTab, SaveWithoutARestartTaskStillSaves) {
  ConfigPage config("config-closed");
  ASSERT_TRUE(config.page.ok());
  // Closing the channel ends the counter as well as making later sends fail, so the count stays at
  // 0 whatever the page does.
  config.channel->close();
  config.save();
  ASSERT_TRUE(config.settled(0));
  EXPECT_EQ(read_file(config.file), config_text);
}

// The saved message stays until the engine says how the restart went, and a failure says why.
TEST(ConfigTab, StatusShowsHowTheRestartWent) {
  ConfigPage config("config-outcome");
  ASSERT_TRUE(config.page.ok());
  // The status is shared by the whole process, so events reported here reach the page without
  // being passed to it.
  auto& status = EngineStatus::shared();
  struct Case {
    EngineEvent outcome;
    std::string shown;
    Fl_Color colour;
  };
  // The failure comes first, so the second case also shows that the next good restart turns the
  // red status blue again.
  const std::vector<Case> cases = {
      {{EngineState::stopped, {}, 0, "failed to parse config file: line 1", {}},
       "Restart failed: failed to parse config file: line 1",
       FL_RED},
      {{EngineState::listening, "http://127.0.0.1:4000", 4000, {}, {}},
       "Config saved. Restarted: listening on http://127.0.0.1:4000",
       FL_BLUE},
  };
  int saves = 0;
  for (const auto& c : cases) {
    config.save();
    // The count goes up by one with each case: 1 for the failed restart, 2 for the good one.
    ASSERT_TRUE(config.settled(++saves));
    status.report({EngineState::restarting, {}, 0, {}, {}});
    // The condition is never true and the time limit is zero, so this only gives waiting events a
    // chance to run. A restarting event is not yet an outcome, and the text must not change
    // because of it.
    pump_until([] { return false; }, std::chrono::seconds(0));
    EXPECT_EQ(config.status(), "Config saved. Restarting...");
    status.report(c.outcome);
    EXPECT_TRUE(pump_until([&] { return config.status() == c.shown; })) << config.status();
    EXPECT_EQ(config.page->status->color(), c.colour);
  }
  // Events without a save of this page change nothing.
  status.report({EngineState::stopped, {}, 0, "elsewhere", {}});
  // Hands the event over at once instead of waiting for the event loop. Without it the check below
  // could pass merely because the event had not arrived yet.
  status.deliver();
  EXPECT_EQ(config.status(), cases.back().shown);
}

// Ctrl+S saves as the button does; the gutter grows with the line count.
TEST(ConfigTab, CtrlSSavesAndTheGutterFitsTheLineNumbers) {
  ConfigPage config("config-keys");
  ASSERT_TRUE(config.page.ok());
  auto* editor = config.page->editor;
  const int narrow = editor->linenumber_width();
  // 120 newlines make 121 lines, counting the empty one after the last newline, so the gutter must
  // now fit three digits.
  config.page->buffer->text(std::string(120, '\n').c_str());
  EXPECT_GT(editor->linenumber_width(), narrow);
  EXPECT_EQ(editor->linenumber_width(), line_number_width(121, editor->textsize()));

  // FLTK's handlers read the current key from these static fields, so setting them and calling
  // handle() stands in for a real key press. They are cleared afterwards because they would
  // otherwise carry over into later tests.
  Fl::e_keysym = 's';
  Fl::e_state = FL_CTRL;
  config.window->show();
  // A result of 1 tells FLTK that the page used the shortcut.
  EXPECT_EQ(config.page->page->handle(FL_SHORTCUT), 1);
  Fl::e_keysym = 0;
  Fl::e_state = 0;
  ASSERT_TRUE(config.settled(1));
  EXPECT_EQ(read_file(config.file), std::string(120, '\n'));
}

TEST(ConfigTab, UnreadableFileBuildsNothing) {
  const auto dir = temp_dir("config-unreadable");
  write_file(dir / "latin1.toml", "a = \"caf\xe9\"\n");
  // The length is given because a plain C string would end at the NUL. "a = 1\n" fills bytes 0 to
  // 5 and "#" is byte 6, so the NUL is byte 7, as the expected error says.
  write_file(dir / "nul.toml", std::string("a = 1\n#\0\n", 9));
  // These three bytes have the shape of UTF-8 but encode a surrogate, which UTF-8 does not allow.
  // The opening quote is byte 4, so the fault is reported at byte 5.
  write_file(dir / "surrogate.toml", "a = \"\xed\xa0\x80\"\n");
  // A directory can be opened for reading but not read, so it gives the read error and not the
  // open error that the missing file gives.
  fs::create_directories(dir / "dir.toml");
  const std::string base = dir.string() + "/";
  struct Case {
    std::string file;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"missing.toml", "Failed to open file: " + base + "missing.toml: No such file or directory"},
      {"dir.toml", "Failed to read content in file: " + base + "dir.toml: Is a directory"},
      {"latin1.toml",
       "Failed to read content in file: " + base + "latin1.toml: invalid utf-8 sequence at byte 8"},
      {"surrogate.toml", "Failed to read content in file: " + base +
                             "surrogate.toml: invalid utf-8 sequence at byte 5"},
      {"nul.toml", "Failed to read content in file: " + base + "nul.toml: NUL byte at byte 7"},
  };
  for (const auto& c : cases) {
    TestRuntime runtime;
    auto channel = std::make_shared<RestartChannel>(runtime.context(), 1);
    Fl_Double_Window window(630, 440);
    // Widgets made between begin() and end() join the open group. A failed build must therefore
    // add nothing to the tabs, which the child count of 0 below confirms for both pages.
    window.begin();
    auto* tabs = new Fl_Tabs(0, 0, 630, 440);
    auto built = build_config_tab(base + c.file, std::make_shared<RestartSender>(channel),
                                  runtime.executor());
    auto middleware = build_middleware_tab(base + c.file);
    tabs->end();
    window.end();
    ASSERT_FALSE(built.ok()) << c.file;
    EXPECT_EQ(built.error(), c.error);
    ASSERT_FALSE(middleware.ok()) << c.file;
    EXPECT_EQ(middleware.error(), c.error);
    EXPECT_EQ(tabs->children(), 0);
  }
  fs::remove_all(dir);
}

// Under --watch the pages show the files as the reloads found them; the Config page keeps
// edits of its own, and a reload does not count as the answer to its save.
TEST(ConfigTab, WatchedPagesFollowTheReloads) {
  ConfigPage config("config-watch");
  ASSERT_TRUE(config.page.ok());
  const auto dir = temp_dir("middleware-watch");
  const auto script_file = dir / "m.mws";
  write_file(script_file, "// one\n");
  // The second argument turns on watching for the script page. Both pages sit in the same window
  // and hear the same events.
  auto script = build_in_frame(*config.window,
                               [&] { return build_middleware_tab(script_file.string(), true); });
  ASSERT_TRUE(script.ok()) << script.error();
  EXPECT_STREQ(script->status->value(),
               "Read-only: edit the script in your editor; each save applies at once");

  auto& status = EngineStatus::shared();
  // The reload time is what sets a reload apart from a restart: the state and address are the same
  // in both. Each call reports and delivers at once, so the checks can follow directly.
  auto reload = [&](bool failed) {
    EngineEvent event{EngineState::listening, "http://127.0.0.1:4000", 4000, {}, {}};
    event.reload_time = "12:00:00";
    event.reload_failed = failed;
    status.report(event);
    status.deliver();
  };
  write_file(config.file, "# saved elsewhere\n");
  write_file(script_file, "// broken (\n");
  // The two pages treat a failed reload differently. The Config page shows what is on disk, faulty
  // or not, while the script page keeps the text of the last script that loaded.
  reload(true);
  EXPECT_EQ(buffer_text(*config.page->buffer), "# saved elsewhere\n");
  EXPECT_FALSE(has_unsaved_edits(config.page->page));
  EXPECT_EQ(buffer_text(*script->buffer), "// one\n") << "a script that failed does not run";
  write_file(script_file, "// two\n");
  reload(false);
  EXPECT_EQ(buffer_text(*script->buffer), "// two\n");

  config.page->buffer->text("# my own edit\n");
  write_file(config.file, "# elsewhere again\n");
  reload(false);
  EXPECT_EQ(buffer_text(*config.page->buffer), "# my own edit\n");
  EXPECT_TRUE(has_unsaved_edits(config.page->page));

  // The file changed on disk since the page read it: overwriting it is a choice.
  {
    // The last text the page took from disk is "# saved elsewhere", but the file now holds "#
    // elsewhere again", so the save has to ask first.
    Answering overwrite(overwrite_choice);
    config.save();
    EXPECT_EQ(Answering::asked, 1);
  }
  ASSERT_TRUE(config.settled(1));
  EXPECT_EQ(read_file(config.file), "# my own edit\n");
  reload(false);
  EXPECT_EQ(config.status(), "Config saved. Restarting...");
  // The same state and address as in the reloads, but without a reload time, so this one does
  // answer the save.
  status.report({EngineState::listening, "http://127.0.0.1:4000", 4000, {}, {}});
  EXPECT_TRUE(pump_until([&] {
    return config.status() == "Config saved. Restarted: listening on http://127.0.0.1:4000";
  }));
  fs::remove_all(dir);
}

constexpr const char* loading_text =
    "[listener]\nport = 4000\n\n[url.raw_paths]\n\"/\" = { text = \"a\" }\n";

fs::path write_loading_config(const fs::path& dir) {
  write_file(dir / "my.toml", loading_text);
  return dir / "my.toml";
}

// Counts the newlines before the position and adds one, so lines start at 1 as in the messages. A
// position at the start of the fourth line has 3 newlines before it and gives 4.
int line_of(const Fl_Text_Buffer& buffer, int position) {
  return buffer.count_lines(0, position) + 1;
}

// A text that does not load as a start would load it is neither written nor restarted with;
// the page shows why in full, with the cursor on the faulty line, which is marked.
TEST(ConfigTab, TextThatDoesNotLoadIsNotSavedAndRestartsNothing) {
  ConfigPage config("config-check", write_loading_config, check_config);
  ASSERT_TRUE(config.page.ok());
  const std::string path = config.file.string();
  const std::string rule = "[url.raw_paths]\n\"/\" = { text = \"a\" }\n";
  struct Case {
    std::string text;
    int line;             // 0: none
    std::string message;  // a part of it
  };
  const std::vector<Case> cases = {
      {"[listener]\nport = 4000\n\n[url.raw_paths\n\"/\" = { text = \"a\" }\n", 4,
       path + ": Invalid toml content: "},
      {"[listener]\nport = 4000\n[url.raw_paths]\n\"/a\" = { text = \"a\" }\n\"/b\" = { code = "
       "\"x\" }\n",
       5, "code must be an integer"},
      {"[listener.timeouts]\nidle = 5\nheader = -1\n" + rule, 3,
       path + ": Invalid `listener.timeouts.header"},
      {"[listener]\nport = 4000\n", 0, "paths not defined"},
      {"[listener]\ntls = { cert = \"no-cert.pem\", key = \"no-key.pem\" }\n" + rule, 2,
       "no-cert.pem"},
  };
  for (const auto& c : cases) {
    config.page->buffer->text(c.text.c_str());
    config.save();
    EXPECT_EQ(read_file(config.file), loading_text) << c.text;
    // A label may be null, and a std::string must not be built from a null pointer.
    const std::string shown = config.page->message->label() ? config.page->message->label() : "";
    EXPECT_TRUE(config.page->message->visible()) << c.text;
    EXPECT_NE(shown.find(c.message), std::string::npos) << shown;
    EXPECT_EQ(config.page->status->color(), FL_RED);
    const std::string place = c.line ? " (line " + std::to_string(c.line) : "";
    // rfind with position 0 tests only whether the status starts with the text. The bracket is
    // left open in `place` because more may follow the line number.
    EXPECT_EQ(config.status().rfind("Not saved" + place, 0), 0u) << config.status();
    int start = 0;
    int end = 0;
    if (c.line) {
      EXPECT_EQ(line_of(*config.page->buffer, config.page->editor->insert_position()), c.line)
          << shown;
      ASSERT_TRUE(config.page->buffer->highlight_position(&start, &end)) << c.text;
      EXPECT_EQ(line_of(*config.page->buffer, start), c.line);
      // The mark starts at the line's first character, even where the fault lies further along.
      EXPECT_EQ(config.page->buffer->line_start(start), start);
    } else {
      // The case before this one marked a line, so this also shows that an old mark does not stay
      // behind when the new fault has no line.
      EXPECT_FALSE(config.page->buffer->highlight_position(&start, &end)) << c.text;
    }
    EXPECT_TRUE(has_unsaved_edits(config.page->page));
  }
  // The message is whole, wrapped in the page's width: as high as its lines need.
  config.page->buffer->text(("[listener]\nport = 4000\n[url.raw_paths]\n\"/" +
                             std::string(300, 'x') + "\" = { code = \"x\" }\n")
                                .c_str());
  config.save();
  // The 300 characters in the key make the message too long for one line at this width, so it must
  // grow in height and not in width.
  EXPECT_GT(config.page->message->h(), 40);
  EXPECT_EQ(config.page->message->w(), config.page->column->w());
  // Covers all six refused saves above.
  EXPECT_EQ(config.restarts, 0);

  // Fixed: saved and restarted; the message and the mark go.
  const std::string fixed = "[listener]\nport = 4001\n\n" + rule;
  config.page->buffer->text(fixed.c_str());
  config.save();
  ASSERT_TRUE(config.settled(1));
  EXPECT_EQ(read_file(config.file), fixed);
  EXPECT_FALSE(config.page->message->visible());
  int start = 0;
  int end = 0;
  EXPECT_FALSE(config.page->buffer->highlight_position(&start, &end));
  EXPECT_EQ(config.status(), "Config saved. Restarting...");
  EXPECT_FALSE(has_unsaved_edits(config.page->page));
}

// A file changed on disk since the page read or saved it: keep editing, reload or overwrite.
TEST(ConfigTab, AFileChangedOnDiskIsOverwrittenOnlyWhenChosen) {
  ConfigPage config("config-changed");
  ASSERT_TRUE(config.page.ok());
  config.page->buffer->text("mine = 1\n");
  write_file(config.file, "theirs = 1\n");
  {
    Answering keep(keep_editing_choice);
    config.save();
    EXPECT_EQ(Answering::asked, 1);
    // The question must name the file, so the user knows what would be overwritten.
    EXPECT_NE(Answering::message.find(config.file.string()), std::string::npos);
  }
  EXPECT_EQ(read_file(config.file), "theirs = 1\n");
  EXPECT_EQ(buffer_text(*config.page->buffer), "mine = 1\n");
  EXPECT_TRUE(has_unsaved_edits(config.page->page));
  {
    Answering reload(reload_choice);
    // Reloading drops the page's edits and writes nothing, so no restart is requested either.
    config.save();
  }
  EXPECT_EQ(buffer_text(*config.page->buffer), "theirs = 1\n");
  EXPECT_FALSE(has_unsaved_edits(config.page->page));
  EXPECT_EQ(read_file(config.file), "theirs = 1\n");
  EXPECT_EQ(config.restarts, 0);

  // What the page reloaded is what it compares with now: no question.
  config.page->buffer->text("mine = 2\n");
  config.save();
  ASSERT_TRUE(config.settled(1));
  EXPECT_EQ(read_file(config.file), "mine = 2\n");
  write_file(config.file, "theirs = 2\n");
  {
    // The page has no edits of its own now, yet it must still ask: what counts is whether the file
    // differs from what the page last read or saved, not whether the text was edited.
    Answering overwrite(overwrite_choice);
    config.save();
    EXPECT_EQ(Answering::asked, 1);
  }
  ASSERT_TRUE(config.settled(2));
  EXPECT_EQ(read_file(config.file), "mine = 2\n");
}

// The caption carries " *" while the text differs from the saved one; undoing every edit
// leaves none.
TEST(ConfigTab, UndoingBackToTheSavedTextIsNoEdit) {
  ConfigPage config("config-undo");
  ASSERT_TRUE(config.page.ok());
  int changes = 0;
  // The callback runs when the page goes from unedited to edited or back, not on every change of
  // the text. The second insert below therefore leaves the count at 1, and removing both brings it
  // to 2.
  when_edits_change(config.page->page, [&] { ++changes; });
  auto* buffer = config.page->buffer;
  buffer->insert(0, "# note\n");
  EXPECT_TRUE(has_unsaved_edits(config.page->page));
  EXPECT_STREQ(config.page->page->label(), "Config *\t\t");
  buffer->insert(0, "x");
  EXPECT_EQ(changes, 1);
  // "# note\n" is 7 characters and "x" is 1, so removing 8 from the start restores the saved text
  // exactly.
  buffer->remove(0, 8);
  EXPECT_FALSE(has_unsaved_edits(config.page->page));
  EXPECT_STREQ(config.page->page->label(), "Config\t\t");
  EXPECT_EQ(changes, 2);
  buffer->insert(5, "y");
  EXPECT_TRUE(has_unsaved_edits(config.page->page));
  int cursor = 0;
  // Undo changes the buffer like any other edit, so the comparison with the saved text runs again
  // and clears the mark.
  buffer->undo(&cursor);
  EXPECT_EQ(buffer_text(*buffer), config_text);
  EXPECT_FALSE(has_unsaved_edits(config.page->page));
}

TEST(MiddlewareTab, ShowsTheScriptReadOnlyAndItsButtonOnlyNamesTheFile) {
  const auto dir = temp_dir("middleware");
  const std::string script = "// pick a file\nif uri_path == \"/a\" { \"a.json\" }\n";
  const auto file = dir / "my middleware.mws";
  write_file(file, script);
  Fl_Double_Window window(630, 440);
  auto built = build_in_frame(window, [&] { return build_middleware_tab(file.string()); });
  ASSERT_TRUE(built.ok()) << built.error();
  const FileEditorPage& page = *built;
  EXPECT_STREQ(page.page->label(), "Middleware\t\t");
  EXPECT_EQ(std::string(page.path_label->label()), file.string());
  EXPECT_EQ(buffer_text(*page.buffer), script);
  EXPECT_STREQ(page.button->label(), "Print file path");
  EXPECT_STREQ(page.status->value(), "Read-only: edit the script in your editor, then restart");
  EXPECT_EQ(page.editor->color(), fl_rgb_color(255, 238, 204));
  EXPECT_EQ(page.status->color(), FL_BLUE);
  EXPECT_EQ(geometry(page.editor), (Geometry{0, 60, 630, 340}));
  EXPECT_EQ(geometry(page.button), (Geometry{0, 410, 310, 30}));

  // Typed keys and pastes change nothing; moving and copying still work.
  window.show();
  // The editor needs the focus to act on keys.
  page.editor->take_focus();
  Fl::e_text = const_cast<char*>("x");
  Fl::e_length = 1;
  Fl::e_keysym = 'x';
  // 0 means the editor did not use the event.
  EXPECT_EQ(page.editor->handle(FL_KEYBOARD), 0);
  EXPECT_EQ(page.editor->handle(FL_PASTE), 0);
  // An arrow key carries no text, so the text is emptied and its length set to 0. It has to be
  // handled, or a long script could not be read with the keyboard.
  Fl::e_keysym = FL_Down;
  Fl::e_text = const_cast<char*>("");
  Fl::e_length = 0;
  EXPECT_EQ(page.editor->handle(FL_KEYBOARD), 1);
  Fl::e_keysym = 0;
  EXPECT_EQ(buffer_text(*page.buffer), script);
  EXPECT_FALSE(has_unsaved_edits(page.page));

  ::testing::internal::CaptureStdout();
  page.button->do_callback();
  page.button->do_callback();
  // Each press prints the path on a line of its own, without quotes even though the name has a
  // space in it.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), file.string() + "\n" + file.string() + "\n");
  EXPECT_EQ(read_file(file), script);
  // And copies it, saying so.
  EXPECT_EQ(testing::clipboard_text(), file.string());
  EXPECT_EQ(std::string(page.status->value()), "Copied: " + file.string());
  // The script's text and its directory are both as they were: this page's button writes no file.
  EXPECT_EQ(names_in(dir), std::vector<std::string>{"my middleware.mws"});
  fs::remove_all(dir);
}

}  // namespace
}  // namespace respondo::console
