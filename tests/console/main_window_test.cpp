/*
 * Builds the real main window for chosen engine arguments and checks its widget tree, labels and
 * geometry, then drives it with key events and direct callbacks. The Server and Client pages are
 * the console's own; the later pages come from builders that each test picks, so no file has to be
 * read for them. A fixture owns the run time, channels and window and takes them down in a fixed
 * order. Widgets are reached by child index, so a change of layout order shows up here. Engine
 * status, UI scale and the question hooks are shared by the whole process, and tests that change
 * the hooks or the scale put them back.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Input.H>
#include <FL/Fl_Tabs.H>
#include <FL/Fl_Text_Editor.H>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "console/app/engine_status.hpp"
#include "console/app/pages.hpp"
#include "console/app/tabs/client_tab.hpp"
#include "console/app/tabs/file_editor.hpp"
#include "console/app/tabs/server_tab.hpp"
#include "console/app/ui.hpp"
#include "console/app/widgets/terminal.hpp"
#include "console/app/window.hpp"
#include "console_test_util.hpp"

namespace respondo::console {
namespace {

using testing::Geometry;
using testing::geometry;
using testing::pump_until;
using testing::TestRuntime;

// Stands in for a page after Server and Client: an empty one, which gets its caption from the list.
Result<void> stub_page() {
  // The new group becomes the current one when it is constructed. Without end() the next page
  // would be built inside this one instead of beside it under the tabs.
  const Rect area = fill_current_group();
  auto* page = new Flex(area.x, area.y, area.w, area.h);
  page->type(Flex::ROW);
  page->end();
  return {};
}

// Member order matters: both channels are made from the run time's context, so the run time is
// declared first. The window is built in the constructor's body, once everything it is given
// exists.
struct Built {
  std::unique_ptr<TestRuntime> runtime = std::make_unique<TestRuntime>();
  std::shared_ptr<LogChannel> log = std::make_shared<LogChannel>(runtime->context(), 255);
  // Nothing in these tests receives from this channel. The pages get a sender they can hold, but
  // no engine is started or restarted.
  std::shared_ptr<RestartSender> restart =
      std::make_shared<RestartSender>(std::make_shared<RestartChannel>(runtime->context(), 1));
  Result<Fl_Double_Window*> window = make_error("not built");

  Built(const EngineArgs& args, const Routes& paths, const Pages& later) {
    // The paths are passed on by reference: the Routing stub sees the address of the caller's own
    // object. A test that keeps that address must keep its Routes alive as well.
    window = build_main_window({args, log, restart, paths, runtime->executor()}, later);
  }
  // Channels go before the run time they belong to.
  ~Built() {
    // The window goes first, while the channels and executor its pages use still exist. Closing
    // the log then ends a receive that is still waiting on it; otherwise the workers would keep
    // that work and the join in the run time's destructor would not return. After a failed build
    // there is no window here to delete.
    if (window) delete *window;
    log->close();
    log.reset();
    restart.reset();
    runtime.reset();
  }
  // Counts on the tabs being the window's first child and on a successful build, since it
  // dereferences the result. Tests that expect a failure must not call it.
  Fl_Tabs* tabs() const { return dynamic_cast<Fl_Tabs*>((*window)->child(0)); }
  std::vector<std::string> captions() const {
    std::vector<std::string> out;
    // The captions keep their two trailing tab characters, so expected values have to spell them
    // out.
    for (int i = 0; i < tabs()->children(); ++i) out.push_back(tabs()->child(i)->label());
    return out;
  }
};

using Builder = std::function<Result<void>(const MainWindowInputs&)>;

// The console's pages, with those after Server and Client built by `later` instead, by caption;
// one missing there is left out.
Pages with_later_pages(const std::map<std::string, Builder>& later) {
  // Walks the console's own list, not the map, so the order of the pages and the conditions under
  // which they apply stay the real ones. With an empty map only Server and Client are left, even
  // when a configuration path is given. A key that matches no caption has no effect.
  Pages pages;
  for (const Page& page : console_pages()) {
    const std::string caption = page.caption;
    if (caption == "Server" || caption == "Client") {
      pages.push_back(page);
    } else if (auto found = later.find(caption); found != later.end()) {
      // Only the builder is exchanged; whether the page applies is still decided by the console's
      // own rule.
      pages.push_back({page.caption, page.applies, found->second});
    }
  }
  return pages;
}

// When the Routing page is built, the address of the routes it was given is written through
// `routed`. The pointer stays as it was if that page does not apply, and the variable it points to
// must outlive the building of the window.
Pages stub_later_pages(const Routes** routed = nullptr) {
  return with_later_pages({
      {"Config",
       [](const MainWindowInputs& inputs) {
         EXPECT_NE(inputs.restart_sender, nullptr);
         return stub_page();
       }},
      {"Routing",
       [routed](const MainWindowInputs& inputs) {
         if (routed) *routed = &inputs.routes;
         return stub_page();
       }},
      {"Middleware", [](const MainWindowInputs&) { return stub_page(); }},
  });
}

TEST(MainWindow, FrameAroundServerAndClient) {
  // With neither a configuration nor a middleware path the later stubs do not apply, which leaves
  // two pages.
  Built built(EngineArgs{}, Routes{}, stub_later_pages());
  ASSERT_TRUE(built.window.ok());
  Fl_Double_Window* window = *built.window;
  EXPECT_EQ(window->w(), 630);
  // The pages keep their 630 x 440; the status bar is below them and keeps its height.
  EXPECT_EQ(window->h(), 440 + status_bar_height);
  EXPECT_EQ(window->color(), FL_WHITE);
  EXPECT_EQ(window->resizable(), built.tabs());
  EXPECT_TRUE(window->shown());
  ASSERT_EQ(window->children(), 2);
  ASSERT_NE(built.tabs(), nullptr);
  EXPECT_EQ(geometry(built.tabs()), (Geometry{0, 0, 630, 440}));
  EXPECT_EQ(built.captions(), (std::vector<std::string>{"Server\t\t", "Client\t\t"}));
  for (int i = 0; i < built.tabs()->children(); ++i) {
    // The captions take the top 30 of the 440 pixels, so each page starts at y = 30 and is 410
    // high.
    EXPECT_EQ(geometry(built.tabs()->child(i)), (Geometry{0, 30, 630, 410}));
  }
  // The window opens on the Server page.
  EXPECT_EQ(built.tabs()->value(), built.tabs()->child(0));
}

TEST(MainWindow, PagesInOrderForTheGivenPaths) {
  struct Case {
    std::optional<std::string> config;
    std::optional<std::string> middleware;
    std::vector<std::string> captions;
  };
  // The two paths act independently: a configuration brings Config and Routing, a middleware
  // script brings Middleware, and both together give all five pages in list order.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, {"Server\t\t", "Client\t\t"}},
      {"c.toml", std::nullopt, {"Server\t\t", "Client\t\t", "Config\t\t", "Routing\t\t"}},
      {std::nullopt, "m.mws", {"Server\t\t", "Client\t\t", "Middleware\t\t"}},
      {"c.toml",
       "m.mws",
       {"Server\t\t", "Client\t\t", "Config\t\t", "Routing\t\t", "Middleware\t\t"}},
  };
  for (const auto& c : cases) {
    EngineArgs args;
    args.config_path = c.config;
    args.middleware_path = c.middleware;
    // Declared before the window, so the routes are still alive when their address is compared
    // below.
    Routes paths(1);
    paths[0].url_path = "/a";
    const Routes* routed = nullptr;
    Built built(args, paths, stub_later_pages(&routed));
    ASSERT_TRUE(built.window.ok());
    EXPECT_EQ(built.captions(), c.captions);
    if (c.config) {
      // Compares addresses, not contents: the page must be handed the caller's routes and not a
      // copy. Without a configuration the Routing page is not built and there is nothing to
      // compare.
      EXPECT_EQ(routed, &paths);
    }
    for (int i = 0; i < built.tabs()->children(); ++i) {
      EXPECT_EQ(geometry(built.tabs()->child(i)), (Geometry{0, 30, 630, 410}));
    }
  }
}

TEST(MainWindow, ClientCommandUsesThePortOptionOr3001) {
  for (std::optional<std::uint16_t> port :
       {std::optional<std::uint16_t>{8080}, std::optional<std::uint16_t>{}}) {
    EngineArgs args;
    args.port = port;
    Built built(args, Routes{}, with_later_pages({}));
    // From the Client page down: its column, the column's first row, and the command field as that
    // row's first child.
    auto* column = built.tabs()->child(1)->as_group()->child(0)->as_group();
    auto* row = column->child(0)->as_group();
    auto* input = dynamic_cast<Fl_Input*>(row->child(0));
    ASSERT_NE(input, nullptr);
    EXPECT_EQ(std::string(input->value()),
              "curl -sS -i http://localhost:" + std::to_string(port.value_or(3001)) + "/");
  }
}

TEST(MainWindow, FailingPageShowsNoWindow) {
  EngineArgs args;
  args.config_path = "unreadable.toml";
  Fl_Window* unshown = nullptr;
  const Pages later =
      with_later_pages({{"Config", [&](const MainWindowInputs& inputs) -> Result<void> {
                           // The failed result carries only the message, so the builder is the
                           // place to catch the half-built window. While a page is being built the
                           // current group lies inside that window.
                           unshown = Fl_Group::current()->window();
                           return make_error("Failed to open file: " + *inputs.args.config_path);
                         }}});
  {
    // The inner scope ends the fixture, and with it the worker threads, before the window is
    // deleted below.
    Built built(args, Routes{}, later);
    ASSERT_FALSE(built.window.ok());
    EXPECT_EQ(built.window.error(), "Failed to open file: unreadable.toml");
    // The toolkit lists only shown windows here, so this also requires that no earlier test left
    // one open.
    EXPECT_EQ(Fl::first_window(), nullptr);
    ASSERT_NE(unshown, nullptr);
    EXPECT_FALSE(unshown->shown());
  }
  // Kept by the console while its log reader runs; gone with the run time here.
  delete unshown;
}

TEST(MainWindow, ErrorWindowGivesTheEnginesReason) {
  Fl_Double_Window* window =
      build_error_window("tcp listener failed to bind address: Address already in use");
  EXPECT_EQ(window->w(), 640);
  EXPECT_EQ(window->h(), 400);
  EXPECT_STREQ(window->label(), "Respondesk: the server could not start");
  EXPECT_TRUE(window->shown());
  ASSERT_EQ(window->children(), 2);
  auto* box = dynamic_cast<Fl_Box*>(window->child(0));
  ASSERT_NE(box, nullptr);
  // The message takes 356 of the 400 pixels and leaves 44 for the row of buttons.
  EXPECT_EQ(geometry(box), (Geometry{0, 0, 640, 356}));
  EXPECT_STREQ(box->label(),
               "The server could not start:\n\n"
               "tcp listener failed to bind address: Address already in use");
  EXPECT_EQ(box->color(), FL_YELLOW);
  // Without actions only Quit, which closes it.
  auto* row = window->child(1)->as_group();
  // The buttons start at index 1, so two children mean a single button.
  ASSERT_EQ(row->children(), 2);
  EXPECT_STREQ(row->child(1)->label(), "Quit");
  row->child(1)->do_callback();
  EXPECT_FALSE(window->shown());
  delete window;
}

// Edit and Retry do what they are given; under --watch a save of a watched file retries.
TEST(MainWindow, ErrorWindowEditsRetriesAndRetriesOnASave) {
  const auto dir = testing::temp_dir("error-window");
  const auto file = dir / "my.toml";
  // The temporary stream closes at the end of the statement, so the broken file is complete before
  // the window starts to watch it.
  std::ofstream(file) << "[listener\n";
  // The counters are static so that the actions can reach them without capturing anything.
  static int edits = 0;
  static int retries = 0;
  StartErrorActions actions;
  actions.edit = [] { ++edits; };
  actions.retry = [] { ++retries; };
  actions.watched = {file.string()};
  Fl_Double_Window* window = build_error_window("my.toml: Invalid toml content", actions);
  auto* row = window->child(1)->as_group();
  // Edit and Retry add two children to the row that otherwise holds only Quit.
  ASSERT_EQ(row->children(), 4);
  EXPECT_STREQ(row->child(1)->label(), "Edit");
  EXPECT_STREQ(row->child(2)->label(), "Retry");
  EXPECT_STREQ(row->child(3)->label(), "Quit");
  for (int i = 1; i < 4; ++i) {
    // Every gap is 10 pixels: from one button's right edge to the next one's left, and from Quit
    // to the window's edge at 640.
    EXPECT_EQ(row->child(i)->x() + row->child(i)->w() + (i < 3 ? 10 : 10),
              i < 3 ? row->child(i + 1)->x() : 640);
  }
  row->child(1)->do_callback();
  row->child(2)->do_callback();
  EXPECT_EQ(edits, 1);
  EXPECT_EQ(retries, 1);
  // Nothing changed: no retry of its own.
  pump_until([] { return false; }, std::chrono::seconds(1));
  // A full second of the event loop has passed, so a watcher that took the file's first sight for
  // a change would have raised the count.
  EXPECT_EQ(retries, 1);
  {
    // The new text is written beside the watched file and renamed over it, as many editors save.
    // The block closes the stream first, so the watcher never sees a half-written file. One save
    // must give one retry: the count goes from 1 to 2.
    std::ofstream out(file.string() + ".new");
    out << "[listener]\nport = 4000\n";
  }
  std::filesystem::rename(file.string() + ".new", file);
  EXPECT_TRUE(pump_until([] { return retries == 2; }));
  // A retry that fails again changes the message in the window already open.
  show_start_error(window, "still broken");
  EXPECT_STREQ(window->child(0)->label(), "The server could not start:\n\nstill broken");
  delete window;
  std::filesystem::remove_all(dir);
}

// The status bar and the title follow the engine: state, address, requests served.
TEST(MainWindow, StatusBarAndTitleFollowTheEngine) {
  EngineArgs args;
  args.config_path = "dir/my.toml";
  // One status object serves the whole process, so what is reported here reaches any window built
  // later.
  auto& status = EngineStatus::shared();
  static std::uint64_t served = 0;
  status.requests_served_from([] { return served; });
  // Reported and delivered before the window exists, so the first title and labels must come from
  // the state already known, not from a later event.
  status.report({EngineState::listening, "http://127.0.0.1:4100", 4100, {}, {}});
  status.deliver();
  Built built(args, Routes{}, with_later_pages({}));
  Fl_Double_Window* window = *built.window;
  auto* bar = window->child(1)->as_group();
  ASSERT_NE(bar, nullptr);
  EXPECT_EQ(geometry(bar), (Geometry{0, 440, 630, status_bar_height}));
  auto label = [&](int i) { return std::string(bar->child(i)->label()); };
  EXPECT_STREQ(window->label(), "my.toml - port 4100 - Respondesk");
  EXPECT_EQ(label(0), "Listening");
  EXPECT_EQ(label(1), "http://127.0.0.1:4100");
  // No event announces the new count; the bar has to fetch it through the callback while the loop
  // runs. 1234567 is shown with thousands separators.
  served = 1234567;
  ASSERT_TRUE(pump_until([&] { return label(2) == "1,234,567 requests served"; }));

  // Clicking the address copies it.
  bar->child(1)->do_callback();
  EXPECT_EQ(testing::clipboard_text(), "http://127.0.0.1:4100");

  struct Case {
    EngineEvent event;
    const char* state;
    const char* url;
    const char* title;
  };
  // The order of the cases matters. Restarting carries no address, so the bar keeps the 4100 of
  // the report before it; stopped clears it; listening sets 4200. Of a reason with several lines
  // the bar shows the first, followed by " ...".
  const std::vector<Case> cases = {
      {{EngineState::restarting, {}, 0, {}, {}},
       "Restarting...",
       "http://127.0.0.1:4100",
       "my.toml - restarting - Respondesk"},
      {{EngineState::stopped, {}, 0, "failed to parse config file\nline 1", {}},
       "Stopped: failed to parse config file ...",
       "",
       "my.toml - stopped - Respondesk"},
      {{EngineState::listening, "http://127.0.0.1:4200", 4200, {}, {}},
       "Listening",
       "http://127.0.0.1:4200",
       "my.toml - port 4200 - Respondesk"},
  };
  for (const auto& c : cases) {
    // Only reported, not delivered by hand, so this also checks that the event loop passes reports
    // on to the window.
    status.report(c.event);
    ASSERT_TRUE(pump_until([&] { return label(0) == c.state; })) << c.state;
    EXPECT_EQ(label(1), c.url);
    EXPECT_STREQ(window->label(), c.title);
  }

  // Reloads (--watch) show their time; a failed one its reason, while the address stays.
  EngineEvent reloaded{EngineState::listening, "http://127.0.0.1:4200", 4200, {}, {}};
  reloaded.reload_time = "14:02:03";
  EngineEvent failed = reloaded;
  failed.reload_time = "14:05:00";
  failed.reload_failed = true;
  failed.reason = "my.toml: Invalid toml content: line 1\nmore";
  // The successful reload comes first and the failed one last, because the checks after the loop
  // and at the narrow width are about the failed state.
  for (const auto& [event, state] : {std::pair{reloaded, "Listening, reloaded at 14:02:03"},
                                     std::pair{failed,
                                               "Reload failed at 14:05:00: my.toml: "
                                               "Invalid toml content: line 1 ..."}}) {
    status.report(event);
    // Wide enough for the whole state.
    window->size(1200, window->h());
    ASSERT_TRUE(pump_until([&] { return label(0) == state; })) << state << " / " << label(0);
    EXPECT_EQ(label(1), "http://127.0.0.1:4200");
    EXPECT_STREQ(window->label(), "my.toml - port 4200 - Respondesk");
  }
  // The tooltip holds the whole reason, including the second line that the label leaves out.
  EXPECT_STREQ(bar->child(0)->tooltip(), failed.reason.c_str());
  EXPECT_EQ(bar->child(0)->labelcolor(), FL_RED);

  // Narrow: the counter and the address stay whole, the state ends in an ellipsis, and nothing
  // overlaps.
  window->size(480, window->h());
  EXPECT_EQ(label(1), "http://127.0.0.1:4200");
  EXPECT_EQ(label(2), "1,234,567 requests served");
  // The bytes are the single ellipsis character in UTF-8, used when the width runs out. It differs
  // from the three dots that stand for further lines of a reason.
  EXPECT_TRUE(label(0).ends_with("\xE2\x80\xA6")) << label(0);
  EXPECT_EQ(label(0).rfind("Reload failed", 0), 0u) << label(0);
  EXPECT_STREQ(bar->child(0)->tooltip(), failed.reason.c_str());
  // Each part must end no later than the next one begins; the check after the loop holds the last
  // part within the window's 480 pixels.
  for (int i = 0; i + 1 < 3; ++i) {
    EXPECT_LE(bar->child(i)->x() + bar->child(i)->w(), bar->child(i + 1)->x()) << i;
  }
  EXPECT_LE(bar->child(2)->x() + bar->child(2)->w(), 480);
  // The status outlives this test, so the counter's callback is taken out again.
  status.requests_served_from(nullptr);
}

TEST(MainWindow, TextSizeFollowsTheDisplaysDpi) {
  struct Case {
    const char* dpi;
    int size;
  };
  // The size is 14 at 96 dots per inch and grows in proportion: 144 gives 14 * 144 / 96 = 21, and
  // 72 gives 10.5, rounded to 11. The result stays between 8 and 40, so 1000 and 10 end at the
  // limits. A missing value, a word or a negative number counts as 96.
  for (const Case& c :
       {Case{nullptr, 14}, Case{"96", 14}, Case{"144", 21}, Case{"192", 28}, Case{"72", 11},
        Case{"1000", 40}, Case{"10", 8}, Case{"", 14}, Case{"nonsense", 14}, Case{"-96", 14}}) {
    EXPECT_EQ(text_size_for_dpi(c.dpi), c.size) << (c.dpi ? c.dpi : "(none)");
  }
}

// The pages with a Config page that edits "c.toml" holding "a = 1".
Pages with_config_editor_page() {
  // The text is handed in directly, so "c.toml" need not exist, and the save callback does
  // nothing.
  return with_later_pages({{"Config", [](const MainWindowInputs&) -> Result<void> {
                              build_file_editor_page("Config\t\t", "c.toml", "a = 1\n",
                                                     "Save and Restart",
                                                     [](const FileEditorPage&) {});
                              return {};
                            }}});
}

// Ctrl+plus and Ctrl+minus make every log and editor text larger or smaller; Ctrl+0 resets.
TEST(MainWindow, CtrlPlusAndMinusZoomTheText) {
  EngineArgs args;
  args.config_path = "c.toml";
  const Pages later = with_config_editor_page();
  Built built(args, Routes{}, later);
  Fl_Double_Window* window = *built.window;
  // On both pages the text widget is the second child of the page's column.
  auto* server =
      dynamic_cast<Terminal*>(built.tabs()->child(0)->as_group()->child(0)->as_group()->child(1));
  auto* editor = dynamic_cast<Fl_Text_Editor*>(
      built.tabs()->child(2)->as_group()->child(0)->as_group()->child(1));
  ASSERT_NE(server, nullptr);
  ASSERT_NE(editor, nullptr);
  const int start = server->textsize();
  // Handlers read the key and modifiers from the toolkit's globals, so these are set before the
  // call. They are cleared afterwards so that later events do not appear to have Ctrl held.
  auto press = [&](int key) {
    Fl::e_keysym = key;
    Fl::e_state = FL_CTRL;
    const int handled = window->handle(FL_SHORTCUT);
    Fl::e_keysym = 0;
    Fl::e_state = 0;
    return handled;
  };
  // The key is '=', where many keyboards have plus as the shifted sign, so Ctrl+plus works without
  // Shift. One press adds 2 to the log and the editor alike.
  EXPECT_EQ(press('='), 1);
  EXPECT_EQ(server->textsize(), start + 2);
  EXPECT_EQ(editor->textsize(), start + 2);
  // The style buffer holds one style character for each character of text. Zooming must keep the
  // two equally long, or colours would fall on the wrong characters.
  EXPECT_EQ(server->style_buffer().length(), server->buffer()->length());
  press(FL_KP + '+');
  EXPECT_EQ(server->textsize(), start + 4);
  // Enough presses to run into the lower limit, where further ones must change nothing.
  for (int i = 0; i < 40; ++i) press('-');
  EXPECT_EQ(server->textsize(), min_text_size);
  EXPECT_EQ(editor->textsize(), min_text_size);
  press('0');
  EXPECT_EQ(server->textsize(), start);
}

// Ctrl+1 ... Ctrl+9 and Ctrl+PgUp/PgDn switch pages (round), also from an editor; Ctrl+F goes
// to the Server page's search field.
TEST(MainWindow, KeysSwitchPagesAndFindTheSearch) {
  EngineArgs args;
  args.config_path = "c.toml";
  const Pages later = with_config_editor_page();
  Built built(args, Routes{}, later);
  Fl_Double_Window* window = *built.window;
  Fl_Tabs* tabs = built.tabs();
  auto press = [&](int event, int key, int state = FL_CTRL) {
    Fl::e_keysym = key;
    Fl::e_state = state;
    const int handled = window->handle(event);
    Fl::e_keysym = 0;
    Fl::e_state = 0;
    return handled;
  };
  // Gives the index of the page on view, or -1 if the tabs show none of their children.
  auto shown = [&] {
    for (int i = 0; i < tabs->children(); ++i) {
      if (tabs->value() == tabs->child(i)) return i;
    }
    return -1;
  };
  ASSERT_EQ(tabs->children(), 3);
  EXPECT_EQ(press(FL_SHORTCUT, '3'), 1);
  EXPECT_EQ(shown(), 2);
  EXPECT_EQ(press(FL_SHORTCUT, FL_KP + '2'), 1);
  EXPECT_EQ(shown(), 1);
  // The result 0 leaves the key to others, and the page on view must not change.
  EXPECT_EQ(press(FL_SHORTCUT, '9'), 0) << "no ninth page";
  EXPECT_EQ(shown(), 1);
  // With three pages the index goes from 1 to 2, then round to 0; Page Up from 0 goes round to 2.
  // These arrive as plain key events, before the toolkit would offer them as shortcuts.
  EXPECT_EQ(press(FL_KEYBOARD, FL_Page_Down), 1);
  EXPECT_EQ(shown(), 2);
  EXPECT_EQ(press(FL_KEYBOARD, FL_Page_Down), 1);
  EXPECT_EQ(shown(), 0);
  EXPECT_EQ(press(FL_KEYBOARD, FL_Page_Up), 1);
  EXPECT_EQ(shown(), 2);
  EXPECT_EQ(press(FL_KEYBOARD, FL_Page_Down, 0), 0) << "without Ctrl the page keeps the key";

  // Pressed on the last page, so the search has to bring the Server page to the front before its
  // field can take the focus.
  EXPECT_EQ(press(FL_SHORTCUT, 'f'), 1);
  EXPECT_EQ(shown(), 0);
  Fl_Input* search = server_search_field(tabs->child(0));
  ASSERT_NE(search, nullptr);
  EXPECT_EQ(Fl::focus(), search);
}

// Under --watch, a configuration (or script) that appears after the start gets its pages in
// their place, and the title names it.
TEST(MainWindow, FilesThatAppearUnderWatchGetTheirPages) {
  const auto dir = testing::temp_dir("appearing");
  // Called this way, getcwd allocates the buffer itself, which is why it is freed at the end. The
  // working directory belongs to the whole process and must be restored before the folder is
  // removed.
  char* before = ::getcwd(nullptr, 0);
  ASSERT_EQ(::chdir(dir.c_str()), 0);
  EngineArgs args;
  args.watch = true;
  const Pages later = stub_later_pages();
  Built built(args, Routes{}, later);
  auto& status = EngineStatus::shared();
  // Plays the part of an engine that has just reloaded. Delivering at once makes the window react
  // within the call, so the captions can be checked without running the event loop.
  auto reloaded = [&] {
    EngineEvent event{EngineState::listening, "http://127.0.0.1:4300", 4300, {}, {}};
    event.reload_time = "10:00:00 UTC";
    status.report(event);
    status.deliver();
  };
  // A reload while neither file exists must add no page.
  reloaded();
  EXPECT_EQ(built.captions(), (std::vector<std::string>{"Server\t\t", "Client\t\t"}));
  std::ofstream("respondo.toml") << "[url.raw_paths]\n\"/\" = { text = \"a\" }\n";
  reloaded();
  EXPECT_EQ(built.captions(),
            (std::vector<std::string>{"Server\t\t", "Client\t\t", "Config\t\t", "Routing\t\t"}));
  EXPECT_STREQ((*built.window)->label(), "respondo.toml - port 4300 - Respondesk");
  // Pages added to a window already laid out must get the same area as those built with it.
  for (int i = 2; i < 4; ++i) {
    EXPECT_EQ(geometry(built.tabs()->child(i)), (Geometry{0, 30, 630, 410})) << i;
  }
  std::ofstream("respondo-middleware.mws") << "// m\n";
  reloaded();
  EXPECT_EQ(built.captions().size(), 5u);
  EXPECT_EQ(built.captions().back(), "Middleware\t\t");
  ASSERT_EQ(::chdir(before), 0);
  std::free(before);
  std::filesystem::remove_all(dir);
}

// At 192 dots per inch everything is twice as large: the first size, the captions, the bars.
TEST(MainWindow, SizesFollowTheDisplaysDpi) {
  EXPECT_EQ(ui_scale_for_dpi(nullptr), 1.0);
  // A low resolution does not shrink the window: the scale stays at 1.0 or above, although the
  // text size alone may go below 14.
  EXPECT_EQ(ui_scale_for_dpi("72"), 1.0);
  EXPECT_EQ(ui_scale_for_dpi("192"), 2.0);
  // The scale is global and read while widgets are built, so it is set before the window. The
  // block destroys the window before the scale goes back to 1.0 for later tests.
  set_ui_scale(2.0);
  {
    EngineArgs args;
    args.config_path = "c.toml";
    Built built(args, Routes{}, with_config_editor_page());
    Fl_Double_Window* window = *built.window;
    // Twice the usual 630 by 440, with the status bar doubled below it. The captions take 60, so a
    // page is 880 - 60 = 820 high.
    EXPECT_EQ(window->w(), 1260);
    EXPECT_EQ(window->h(), 880 + 2 * status_bar_height);
    EXPECT_EQ(geometry(window->child(1)), (Geometry{0, 880, 1260, 2 * status_bar_height}));
    EXPECT_EQ(geometry(built.tabs()->child(0)), (Geometry{0, 60, 1260, 820}));
    auto* server = built.tabs()->child(0)->as_group()->child(0)->as_group();
    EXPECT_EQ(server->child(0)->h(), 2 * tool_bar_height);
    auto* client = built.tabs()->child(1)->as_group()->child(0)->as_group();
    EXPECT_EQ(client->child(0)->h(), 120);
    // The toolkit's default text size is a variable, and the scale changes it too: 14 * 2 = 28.
    EXPECT_EQ(FL_NORMAL_SIZE, 28);
  }
  set_ui_scale(1.0);
  EXPECT_EQ(FL_NORMAL_SIZE, 14);
}

// The size and the zoom the window closed with are its size and zoom at the next start.
TEST(MainWindow, RemembersItsSizeAndZoom) {
  int zoomed = 0;
  {
    Built built(EngineArgs{}, Routes{}, with_later_pages({}));
    Fl_Double_Window* window = *built.window;
    window->size(800, 600);
    Fl::e_keysym = '=';
    Fl::e_state = FL_CTRL;
    window->handle(FL_SHORTCUT);
    Fl::e_keysym = 0;
    Fl::e_state = 0;
    auto* server =
        dynamic_cast<Terminal*>(built.tabs()->child(0)->as_group()->child(0)->as_group()->child(1));
    ASSERT_NE(server, nullptr);
    zoomed = server->textsize();
    // The window's callback runs for more than one event, so the current event must say that this
    // is a real close, which is when size and zoom are remembered.
    Fl::e_number = FL_CLOSE;
    window->do_callback();
    Fl::e_number = 0;
    EXPECT_FALSE(window->shown());
  }
  // Both windows belong to one test because the settings folder is emptied after each. The first
  // is already gone, so the values can only come from what it stored.
  Built again(EngineArgs{}, Routes{}, with_later_pages({}));
  EXPECT_EQ((*again.window)->w(), 800);
  EXPECT_EQ((*again.window)->h(), 600);
  auto* server =
      dynamic_cast<Terminal*>(again.tabs()->child(0)->as_group()->child(0)->as_group()->child(1));
  EXPECT_EQ(server->textsize(), zoomed);
  // Exactly one step above the display's own size, which proves that the zoom took place and was
  // not merely equal in both windows.
  EXPECT_EQ(zoomed, text_size_for_dpi(display_dpi()) + 2);
}

// Escape is no way to close the main window; with unsaved edits closing asks first, Cancel
// keeps it, "Save and close" closes only once the save went through.
TEST(MainWindow, ClosingWithUnsavedEditsAsksAndCanSaveFirst) {
  // The hook is a plain function pointer, so its replacement cannot capture anything and shares
  // these statics with the test.
  static int asked = 0;
  static UnsavedEditsChoice answer = UnsavedEditsChoice::cancel;
  static bool save_works = false;
  static int saves = 0;
  auto* const ask = ask_about_unsaved_edits;
  ask_about_unsaved_edits = [] {
    ++asked;
    return answer;
  };
  EngineArgs args;
  args.config_path = "c.toml";
  const Pages later = with_later_pages({{"Config", [](const MainWindowInputs&) -> Result<void> {
                                           build_file_editor_page("Config\t\t", "c.toml", "a = 1\n",
                                                                  "Save and Restart",
                                                                  [](const FileEditorPage& parts) {
                                                                    // Counts every attempt, but marks the text as saved
                                                                    // only when told to. An attempt that does not do so
                                                                    // is how the window recognises a failed save.
                                                                    ++saves;
                                                                    if (save_works)
                                                                      mark_saved(parts);
                                                                  });
                                           return {};
                                         }}});
  Built built(args, Routes{}, later);
  Fl_Double_Window* window = *built.window;
  // The event tells the cases apart: the toolkit runs a window's callback with FL_SHORTCUT for
  // Escape and with FL_CLOSE for the close button.
  auto close_with = [&](int event, int key) {
    Fl::e_number = event;
    Fl::e_keysym = key;
    window->do_callback();
    Fl::e_number = 0;
    Fl::e_keysym = 0;
  };
  close_with(FL_SHORTCUT, FL_Escape);
  EXPECT_TRUE(window->shown());
  close_with(FL_CLOSE, 0);
  EXPECT_FALSE(window->shown()) << "nothing unsaved: no question";
  EXPECT_EQ(asked, 0);
  // Closing only hides the window, so its pages and their text are still there when it is shown
  // again.
  window->show();

  Fl_Widget* page = built.tabs()->child(2);
  auto* buffer =
      dynamic_cast<Fl_Text_Editor*>(page->as_group()->child(0)->as_group()->child(1))->buffer();
  const std::string title = window->label();
  EXPECT_EQ(title.rfind("c.toml - ", 0), 0u);
  buffer->append("b = 2\n");
  // Both places mark the edit: the title gets "* " in front, the caption " *" before its trailing
  // tabs.
  EXPECT_EQ(std::string(window->label()), "* " + title);
  EXPECT_STREQ(page->label(), "Config *\t\t");

  answer = UnsavedEditsChoice::cancel;
  close_with(FL_CLOSE, 0);
  EXPECT_EQ(asked, 1);
  EXPECT_TRUE(window->shown());

  answer = UnsavedEditsChoice::save_and_close;
  close_with(FL_CLOSE, 0);
  EXPECT_EQ(saves, 1);
  EXPECT_TRUE(window->shown()) << "the save failed";
  EXPECT_TRUE(has_unsaved_edits(page));
  save_works = true;
  close_with(FL_CLOSE, 0);
  EXPECT_EQ(saves, 2);
  EXPECT_FALSE(window->shown());
  EXPECT_FALSE(has_unsaved_edits(page));
  EXPECT_EQ(std::string(window->label()), title);
  EXPECT_STREQ(page->label(), "Config\t\t");

  // Undoing the edit by hand leaves none; a new one asks again, and closing without saving
  // closes.
  window->show();
  buffer->append("c = 3\n");
  EXPECT_TRUE(has_unsaved_edits(page));
  // Removes the six characters of "c = 3\n" just appended. The text again equals the last saved
  // one, so unsaved means different from that text and not merely touched.
  buffer->remove(buffer->length() - 6, buffer->length());
  EXPECT_FALSE(has_unsaved_edits(page));
  EXPECT_EQ(std::string(window->label()), title);
  buffer->append("d = 4\n");
  answer = UnsavedEditsChoice::close_without_saving;
  close_with(FL_CLOSE, 0);
  // The four questions are the cancel, the failed save, the save that worked and this close
  // without saving, which must not add a third save.
  EXPECT_EQ(asked, 4);
  EXPECT_EQ(saves, 2);
  EXPECT_FALSE(window->shown());
  ask_about_unsaved_edits = ask;
}

// Closing while Client commands run asks first (Cancel keeps them and the window), then ends
// them with their process groups.
TEST(MainWindow, ClosingWhileCommandsRunAsksAndStopsThem) {
  static int asked = 0;
  static int running_told = 0;
  static bool answer = false;
  auto* const ask = confirm_stopping_commands;
  // Replaced through a function pointer, hence the statics. The original must be put back at the
  // end, because the hook serves every window of the process.
  confirm_stopping_commands = [](int running) {
    ++asked;
    running_told = running;
    return answer;
  };
  const auto dir = testing::temp_dir("close-running");
  const std::string started = (dir / "started").string();
  EngineArgs args;
  Built built(args, Routes{}, with_later_pages({}));
  Fl_Double_Window* window = *built.window;
  Fl_Widget* client = built.tabs()->child(1);
  auto* row = client->as_group()->child(0)->as_group()->child(0)->as_group();
  auto* command = dynamic_cast<Fl_Input*>(row->child(0));
  ASSERT_NE(command, nullptr);
  // The shell and what it started, in their own group: a child that outlives the shell too.
  command->value(("sleep 30 & echo $! > '" + started + ".new' && mv '" + started + ".new' '" +
                  started + "'; wait")
                     .c_str());
  row->child(1)->do_callback();
  // The shell writes the process number to another name and then moves the file, so once it exists
  // its content is complete.
  ASSERT_TRUE(pump_until([&] { return std::filesystem::exists(started); }));
  EXPECT_EQ(running_commands(client), 1);

  Fl::e_number = FL_CLOSE;
  window->do_callback();
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(running_told, 1);
  EXPECT_TRUE(window->shown());
  EXPECT_EQ(running_commands(client), 1);
  answer = true;
  // The event is still FL_CLOSE from the first attempt; only the answer has changed.
  window->do_callback();
  Fl::e_number = 0;
  EXPECT_FALSE(window->shown());
  // The window hides at once, but the commands end in their own time, so the count is awaited with
  // the event loop running.
  EXPECT_TRUE(pump_until([&] { return running_commands(client) == 0; }));
  // The sleep the shell started is gone too.
  const int sleeper = std::stoi(testing::read_file(started));
  // Signal 0 delivers nothing and only tests whether the process exists. The sleep would last 30
  // seconds and the wait gives up after 20, so it cannot pass by the sleep simply running out.
  EXPECT_TRUE(pump_until([&] { return ::kill(sleeper, 0) != 0; }));
  confirm_stopping_commands = ask;
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace respondo::console
