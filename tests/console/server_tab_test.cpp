#include <gtest/gtest.h>

#include <FL/Fl_Double_Window.H>
#include <FL/Fl_Group.H>
#include <FL/Fl_Tabs.H>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "console/app/tabs/server_tab.hpp"
#include "console_test_util.hpp"

namespace respondo::console {
namespace {

namespace fs = std::filesystem;
using testing::build_in_frame;
using testing::clipboard_text;
using testing::Geometry;
using testing::geometry;
using testing::pump_until;
using testing::read_file;
using testing::temp_dir;
using testing::terminal_text;
using testing::TestRuntime;

struct ServerPage {
  std::unique_ptr<TestRuntime> runtime = std::make_unique<TestRuntime>();
  std::shared_ptr<LogChannel> log = std::make_shared<LogChannel>(runtime->context(), 255);
  Fl_Double_Window window{630, 440, "Respondesk"};
  ServerTab tab;
  ServerPage() {
    tab = build_in_frame(window, [&] { return build_server_tab(log, runtime->executor()); });
  }
  // The reader ends with the channel; the widgets go only after it has. Sends still waiting
  // for room are cancelled first: closing ends only the receiver, and a waiting send would
  // keep the run time from ever running out of work.
  ~ServerPage() {
    log->cancel();
    log->close();
    log.reset();
    runtime.reset();
  }
  void send(std::string line) {
    boost::asio::co_spawn(
        runtime->context(),
        [log = log, line = std::move(line)]() -> boost::asio::awaitable<void> {
          co_await log->async_send(boost::system::error_code{}, line, boost::asio::use_awaitable);
        },
        boost::asio::detached);
  }
};

// The tools sit in a bar of their own above the log: none covers a line.
TEST(ServerTab, BuildsTheLogBelowABarOfTools) {
  TestRuntime runtime;
  auto log = std::make_shared<LogChannel>(runtime.context(), 255);
  Fl_Double_Window window(630, 440);
  window.begin();
  auto* tabs = new Fl_Tabs(0, 0, 630, 440);
  const ServerTab tab = build_server_tab(log, runtime.executor());
  tabs->end();
  window.end();

  EXPECT_STREQ(tab.page->label(), "Server\t\t");
  EXPECT_EQ(tab.page->type(), Flex::ROW);
  EXPECT_EQ(tab.page->gap(), 5);
  ASSERT_EQ(tab.page->children(), 1);
  auto* column = tab.page->child(0)->as_group();
  ASSERT_EQ(column->children(), 2);
  auto* bar = column->child(0)->as_group();
  EXPECT_EQ(column->child(1), tab.terminal);
  std::vector<Fl_Widget*> in_bar;
  for (int i = 0; i < bar->children(); ++i) in_bar.push_back(bar->child(i));
  EXPECT_EQ(in_bar,
            (std::vector<Fl_Widget*>{tab.tools.search, tab.tools.matches, tab.tools.pause,
                                     tab.tools.clear, tab.tools.summary, tab.export_button}));
  for (int width : {630, 380}) {
    tab.page->resize(0, 30, width, 410);
    EXPECT_EQ(geometry(bar), (Geometry{0, 30, width, tool_bar_height}));
    EXPECT_EQ(geometry(tab.terminal),
              (Geometry{0, 30 + tool_bar_height, width, 410 - tool_bar_height}));
    // Left to right, inside the bar, the search field taking what the buttons leave.
    int right = 0;
    for (Fl_Widget* tool : in_bar) {
      EXPECT_GE(tool->x(), right) << width;
      EXPECT_GE(tool->y(), 30);
      EXPECT_LE(tool->y() + tool->h(), 30 + tool_bar_height);
      right = tool->x() + tool->w();
    }
    EXPECT_LE(right, width);
    EXPECT_GT(tab.tools.search->w(), 40) << width;
  }
  EXPECT_TRUE(tab.terminal->ansi());
  EXPECT_STREQ(tab.export_button->label(), "Export");
  EXPECT_EQ(tab.export_button->color(), FL_WHITE);
  log->close();
}

// WARN lines are yellow, ERROR lines red; a client that reset its connection is no error.
TEST(ServerTab, WarningsAreYellowErrorsRedAndGoneClientsNoErrors) {
  ServerPage page;
  page.window.show();
  const std::vector<std::pair<std::string, std::string>> lines = {
      {"[W] slow down", "[W] slow down"},
      {"[E] error serving connection: Connection reset by peer",
       "[I] error serving connection: Connection reset by peer"},
      {"[E] error serving connection: Broken pipe", "[I] error serving connection: Broken pipe"},
      {"[E] it broke", "[E] it broke"},
  };
  for (const auto& [sent, shown] : lines) {
    page.send(sent);
    ASSERT_TRUE(pump_until([&] {
      return terminal_text(*page.tab.terminal).find(shown + "\n") != std::string::npos;
    })) << terminal_text(*page.tab.terminal);
  }
  const auto& buffer = *page.tab.terminal->buffer();
  const auto& styles = page.tab.terminal->style_buffer();
  struct Case {
    const char* text;
    Fl_Color colour;
  };
  for (const Case& c : {Case{"slow down", 0xd0d00000u}, Case{"reset by peer", 0xd0d0d000u},
                        Case{"Broken pipe", 0xd0d0d000u}, Case{"it broke", 0xd0000000u}}) {
    int at = 0;
    ASSERT_TRUE(buffer.search_forward(0, c.text, &at)) << c.text;
    EXPECT_EQ(page.tab.terminal->style_color(styles.byte_at(at)), c.colour) << c.text;
  }
}

TEST(ServerTab, ShowsLogLinesInColourAndExportsThemPlain) {
  ServerPage page;
  page.window.show();
  page.send(
      "[I] \nGreetings from Respondo !!\nListening on \x1b[36mhttp://127.0.0.1:3001\x1b[0m ...\n");
  ASSERT_TRUE(pump_until(
      [&] { return terminal_text(*page.tab.terminal).find("Listening") != std::string::npos; }));
  page.send("[I] GET \x1b[33m/a\x1b[0m");
  ASSERT_TRUE(pump_until(
      [&] { return terminal_text(*page.tab.terminal).find("GET /a") != std::string::npos; }));

  const std::string text = terminal_text(*page.tab.terminal);
  EXPECT_EQ(text,
            "[I]\nGreetings from Respondo !!\nListening on http://127.0.0.1:3001 ...\n\n"
            "[I] GET /a\n\n");
  // The URL is cyan, the path yellow.
  const auto& buffer = *page.tab.terminal->buffer();
  const auto& styles = page.tab.terminal->style_buffer();
  int at = 0;
  ASSERT_TRUE(buffer.search_forward(0, "http://", &at));
  EXPECT_EQ(page.tab.terminal->style_color(styles.byte_at(at)), 0x00d0d000u);
  ASSERT_TRUE(buffer.search_forward(0, "/a", &at));
  EXPECT_EQ(page.tab.terminal->style_color(styles.byte_at(at)), 0xd0d00000u);

  const auto dir = temp_dir("server-export");
  const auto path = dir / "out.log";
  EXPECT_TRUE(export_terminal_to(*page.tab.terminal, path.string()));
  EXPECT_EQ(read_file(path), text);
  fs::remove_all(dir);
}

// A burst waiting in the channel reaches the terminal in one append, not one per line: each
// insertion makes the display lay out and measure its rows again.
TEST(ServerTab, TakesEveryWaitingLineInOneAppend) {
  ServerPage page;
  page.window.show();
  int insertions = 0;
  auto count = [](int, int inserted, int, int, const char*, void* counter) {
    if (inserted > 0) ++*static_cast<int*>(counter);
  };
  page.tab.terminal->buffer()->add_modify_callback(count, &insertions);
  // The toolkit lock is held here, so the reader cannot append until the loop is pumped.
  constexpr int lines = 255;
  for (int i = 0; i < lines; ++i) {
    ASSERT_TRUE(page.log->try_send(boost::system::error_code{}, "[I] line " + std::to_string(i)));
  }
  ASSERT_TRUE(pump_until(
      [&] { return terminal_text(*page.tab.terminal).find("line 254\n") != std::string::npos; }));
  // The reader may have taken the first line before the others were there.
  EXPECT_LE(insertions, 2);
  page.tab.terminal->buffer()->remove_modify_callback(count, &insertions);
}

// Search finds the newest match first and goes back with each Enter, wrapping around.
TEST(ServerTab, SearchHighlightsMatchesNewestFirst) {
  ServerPage page;
  page.window.show();
  auto& terminal = *page.tab.terminal;
  terminal.append("GET /a 200\nGET /b 404\nGET /a 200\nPOST /c 201\n");
  struct Step {
    int before;
    SearchResult expected;
    int at;
  };
  const int end = terminal.buffer()->length() + 1;
  const int second_a = static_cast<int>(std::string("GET /a 200\nGET /b 404\n").size()) + 4;
  for (const Step& step :
       {Step{end, {2, 1}, second_a}, Step{second_a, {2, 2}, 4}, Step{4, {2, 1}, second_a}}) {
    const SearchResult found = highlight_match(terminal, "/a", step.before);
    EXPECT_EQ(found.count, step.expected.count);
    EXPECT_EQ(found.from_end, step.expected.from_end);
    int start = 0, stop = 0;
    ASSERT_TRUE(terminal.buffer()->highlight_position(&start, &stop));
    EXPECT_EQ(start, step.at);
    EXPECT_EQ(stop, step.at + 2);
  }
  // Towards the newer end, wrapping round.
  for (const Step& step : {Step{4, {2, 1}, second_a}, Step{second_a, {2, 2}, 4}}) {
    const SearchResult found = highlight_newer_match(terminal, "/a", step.before);
    EXPECT_EQ(found.from_end, step.expected.from_end);
    int start = 0, stop = 0;
    ASSERT_TRUE(terminal.buffer()->highlight_position(&start, &stop));
    EXPECT_EQ(start, step.at);
  }
  // Enter in the field goes to the older match, Shift+Enter back to the newer one.
  page.tab.tools.search->value("/a");
  page.tab.tools.search->do_callback();
  EXPECT_STREQ(page.tab.tools.matches->label(), "1/2");
  auto enter = [&](int state) {
    Fl::e_number = FL_KEYBOARD;
    Fl::e_keysym = FL_Enter;
    Fl::e_state = state;
    page.tab.tools.search->do_callback();
    Fl::e_number = 0;
    Fl::e_keysym = 0;
    Fl::e_state = 0;
    return std::string(page.tab.tools.matches->label());
  };
  EXPECT_EQ(enter(0), "2/2");
  EXPECT_EQ(enter(FL_SHIFT), "1/2");
  EXPECT_EQ(enter(FL_SHIFT), "2/2") << "round to the oldest";
  EXPECT_EQ(highlight_match(terminal, "/zzz", end).count, 0);
  EXPECT_FALSE(terminal.buffer()->highlight());

  // Typing in the field searches and stops the view from following; Pause toggles it back.
  page.tab.tools.search->value("404");
  page.tab.tools.search->do_callback();
  EXPECT_STREQ(page.tab.tools.matches->label(), "1/1");
  EXPECT_FALSE(terminal.follow());
  EXPECT_STREQ(page.tab.tools.pause->label(), "Follow");
  page.tab.tools.pause->do_callback();
  EXPECT_TRUE(terminal.follow());
  EXPECT_STREQ(page.tab.tools.pause->label(), "Pause");

  page.tab.tools.clear->do_callback();
  EXPECT_EQ(terminal_text(terminal), "\n");
}

// Paused, new lines land in the history while the view stays on the rows it showed.
TEST(ServerTab, PausedViewStaysWhileLinesArrive) {
  ServerPage page;
  page.window.show();
  auto& terminal = *page.tab.terminal;
  for (int i = 0; i < 200; ++i) terminal.append(("line " + std::to_string(i) + "\n").c_str());
  EXPECT_TRUE(terminal.at_bottom());
  page.tab.tools.pause->do_callback();
  const int top = terminal.top_row();
  for (int i = 200; i < 300; ++i) terminal.append(("line " + std::to_string(i) + "\n").c_str());
  EXPECT_EQ(terminal.top_row(), top);
  EXPECT_NE(terminal_text(terminal).find("line 299\n"), std::string::npos);
  page.tab.tools.pause->do_callback();
  EXPECT_TRUE(terminal.at_bottom());
}

// The latest start's summary and greeting stay at hand after a burst has pushed them out.
TEST(ServerTab, KeepsTheLatestStartApartFromTheHistory) {
  ServerPage page;
  server_log_starts_anew();
  // In this order (each send() is a task of its own, and tasks keep no order).
  ASSERT_TRUE(page.log->try_send(boost::system::error_code{}, "[I] summary of the rules"));
  ASSERT_TRUE(page.log->try_send(
      boost::system::error_code{},
      "[I] \nGreetings from Respondo !!\nListening on http://127.0.0.1:1 ...\n"));
  for (int i = 0; i < 300; ++i) page.send("[I] GET /burst " + std::to_string(i));
  page.tab.terminal->history_rows(10);
  // The burst pushes the greeting out of the page's history.
  ASSERT_TRUE(pump_until([&] {
    return latest_start_text().starts_with("[I] summary") &&
           terminal_text(*page.tab.terminal).find("Greetings") == std::string::npos;
  }));
  EXPECT_EQ(latest_start_text(),
            "[I] summary of the rules\n"
            "[I] \nGreetings from Respondo !!\nListening on http://127.0.0.1:1 ...\n\n");
}

TEST(ServerTab, ReportsAClosedLogChannel) {
  ::testing::internal::CaptureStdout();
  {
    ServerPage page;
    // Closing the channel and waiting for the workers to run out of work ends the reader.
  }
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Receiver closed\n");
}

TEST(ServerTab, ClickCopiesTheSelectionAndClearsIt) {
  ServerPage page;
  page.window.show();
  Fl::flush();
  page.tab.terminal->append("copy this text\n");

  struct Case {
    int from, to;  // -1: no selection
    const char* clipboard;
  };
  for (const Case& c : {Case{5, 9, "this"}, Case{-1, -1, ""}}) {
    Fl::copy("previous", 8, 1);
    if (c.from >= 0) page.tab.terminal->buffer()->select(c.from, c.to);
    Fl::e_x = page.tab.terminal->x() + 20;
    Fl::e_y = page.tab.terminal->y() + 20;
    Fl::e_keysym = FL_Button + FL_LEFT_MOUSE;
    EXPECT_EQ(page.tab.terminal->handle(FL_PUSH), 1);
    page.tab.terminal->handle(FL_RELEASE);
    EXPECT_EQ(clipboard_text(), c.clipboard);
    EXPECT_EQ(page.tab.terminal->selection_text(), nullptr);
  }
}

TEST(ServerTab, ExportFailureGoesToStandardError) {
  ServerPage page;
  page.tab.terminal->append("kept\n");
  const auto dir = temp_dir("server-export-fail");
  struct Case {
    fs::path path;
    const char* error;
  };
  for (const Case& c : {Case{dir, "Is a directory\n"},
                        Case{dir / "missing" / "x.log", "No such file or directory\n"},
                        Case{"", "No such file or directory\n"}}) {
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(export_terminal_to(*page.tab.terminal, c.path.string()));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.error) << c.path;
  }
  EXPECT_EQ(terminal_text(*page.tab.terminal), "kept\n\n");
  fs::remove_all(dir);
}

TEST(ServerTab, ExportDialogIsPresetToTheServerLogName) {
  // The desktop's GTK dialog where GTK 2 is installed, FLTK's own dialog elsewhere.
  const bool gtk = Fl::option(Fl::OPTION_FNFC_USES_GTK);
  for (const bool use_gtk : {true, false}) {
    Fl::option(Fl::OPTION_FNFC_USES_GTK, use_gtk);
    const auto dialog = make_save_dialog(server_export_name);
    EXPECT_STREQ(dialog->preset_file(), "respondesk-server.log");
    EXPECT_EQ(dialog->type(), Fl_Native_File_Chooser::BROWSE_SAVE_FILE);
    // It opens where the user works, and says what it saves.
    EXPECT_EQ(std::string(dialog->directory()), fs::current_path().string());
    EXPECT_STREQ(dialog->title(), "Export the Server log") << use_gtk;
    EXPECT_STREQ(make_save_dialog(client_export_name)->title(), "Export the Client entries");
  }
  Fl::option(Fl::OPTION_FNFC_USES_GTK, gtk);
}

TEST(ServerTab, ExportButtonWritesThePresetFileName) {
  ServerPage page;
  page.tab.terminal->append("\x1b[32m[I] exported\x1b[0m\n");
  const auto dir = temp_dir("server-export-button");
  ::setenv("RESPONDESK_EXPORT_DIR", dir.c_str(), 1);
  page.tab.export_button->do_callback();
  ::unsetenv("RESPONDESK_EXPORT_DIR");
  EXPECT_EQ(read_file(dir / "respondesk-server.log"), "[I] exported\n\n");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace respondo::console
