#include <gtest/gtest.h>

#include <FL/Fl_Double_Window.H>
#include <FL/Fl_Group.H>
#include <FL/Fl_Tabs.H>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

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
  // The reader ends with the channel; the widgets go only after it has.
  ~ServerPage() {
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

TEST(ServerTab, BuildsTheTerminalWithItsExportButtonOverIt) {
  TestRuntime runtime;
  auto log = std::make_shared<LogChannel>(runtime.context(), 255);
  Fl_Double_Window window(630, 440);
  window.begin();
  auto* tabs = new Fl_Tabs(0, 0, 630, 440);
  const ServerTab tab = build_server_tab(log, runtime.executor());
  // As created, before the tab frame lays its pages out.
  EXPECT_EQ(geometry(tab.page), (Geometry{0, 0, 630, 440}));
  EXPECT_EQ(geometry(tab.terminal), (Geometry{0, 0, 630, 440}));
  EXPECT_EQ(geometry(tab.export_button), (Geometry{530, 390, 70, 30}));
  tabs->end();
  window.end();

  EXPECT_STREQ(tab.page->label(), "Server\t\t");
  EXPECT_EQ(tab.page->type(), Flex::ROW);
  EXPECT_EQ(tab.page->gap(), 5);
  ASSERT_EQ(tab.page->children(), 1);
  auto* group = tab.page->child(0)->as_group();
  ASSERT_NE(group, nullptr);
  EXPECT_EQ(group->resizable(), group);
  ASSERT_EQ(group->children(), 2);
  EXPECT_EQ(group->child(0), tab.terminal);
  EXPECT_EQ(group->child(1), tab.export_button);
  EXPECT_TRUE(tab.terminal->ansi());
  EXPECT_STREQ(tab.export_button->label(), "Export");
  EXPECT_EQ(tab.export_button->color(), FL_WHITE);
  log->close();
}

TEST(ServerTab, PageFillsTheAreaBelowTheCaptions) {
  ServerPage page;
  EXPECT_EQ(geometry(page.tab.page), (Geometry{0, 30, 630, 410}));
  EXPECT_EQ(geometry(page.tab.terminal), (Geometry{0, 30, 630, 410}));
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
  const auto dialog = make_save_dialog(server_export_name);
  EXPECT_STREQ(dialog->preset_file(), "respondesk-server.log");
  EXPECT_EQ(dialog->type(), Fl_Native_File_Chooser::BROWSE_SAVE_FILE);
  // It opens where the user works, and says what it saves.
  EXPECT_EQ(std::string(dialog->directory()), fs::current_path().string());
  EXPECT_STREQ(dialog->title(), "Export the Server log");
  EXPECT_STREQ(make_save_dialog(client_export_name)->title(), "Export the Client entries");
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
