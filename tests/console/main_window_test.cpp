#include <gtest/gtest.h>

#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Tabs.H>

#include <string>
#include <vector>

#include "console/app/tabs/client_tab.hpp"
#include "console/app/ui.hpp"
#include "console/app/window.hpp"
#include "console_test_util.hpp"

namespace respondo::console {
namespace {

using testing::Geometry;
using testing::geometry;
using testing::TestRuntime;

// Stands in for the later pages: a page with the caption, as their builders will make it.
Result<void> stub_page(const char* caption) {
  const Rect area = fill_current_group();
  auto* page = new Flex(area.x, area.y, area.w, area.h, caption);
  page->type(Flex::ROW);
  page->end();
  return {};
}

struct Built {
  std::unique_ptr<TestRuntime> runtime = std::make_unique<TestRuntime>();
  std::shared_ptr<LogChannel> log = std::make_shared<LogChannel>(runtime->context(), 255);
  std::shared_ptr<RestartSender> restart =
      std::make_shared<RestartSender>(std::make_shared<RestartChannel>(runtime->context(), 1));
  Result<Fl_Double_Window*> window = make_error("not built");

  Built(const EngineArgs& args, const PathMap& paths, const LaterPages& later) {
    window = build_main_window({args, log, restart, paths, runtime->executor()}, later);
  }
  // Channels go before the run time they belong to.
  ~Built() {
    if (window) delete *window;
    log->close();
    log.reset();
    restart.reset();
    runtime.reset();
  }
  Fl_Tabs* tabs() const { return dynamic_cast<Fl_Tabs*>((*window)->child(0)); }
  std::vector<std::string> captions() const {
    std::vector<std::string> out;
    for (int i = 0; i < tabs()->children(); ++i) out.push_back(tabs()->child(i)->label());
    return out;
  }
};

LaterPages stub_later_pages(const PathMap** routed = nullptr) {
  LaterPages later;
  later.config = [](const std::string&, std::shared_ptr<RestartSender> sender) {
    EXPECT_NE(sender, nullptr);
    return stub_page("Config\t\t");
  };
  later.routing = [routed](const PathMap& paths) {
    if (routed) *routed = &paths;
    return stub_page("Routing\t\t");
  };
  later.middleware = [](const std::string&) { return stub_page("Middleware\t\t"); };
  return later;
}

TEST(MainWindow, FrameAroundServerAndClient) {
  Built built(EngineArgs{}, PathMap{}, stub_later_pages());
  ASSERT_TRUE(built.window.ok());
  Fl_Double_Window* window = *built.window;
  EXPECT_STREQ(window->label(), "Respondesk");
  EXPECT_EQ(window->w(), 630);
  EXPECT_EQ(window->h(), 440);
  EXPECT_EQ(window->color(), FL_WHITE);
  EXPECT_EQ(window->resizable(), window);
  EXPECT_TRUE(window->shown());
  ASSERT_EQ(window->children(), 1);
  ASSERT_NE(built.tabs(), nullptr);
  EXPECT_EQ(geometry(built.tabs()), (Geometry{0, 0, 630, 440}));
  EXPECT_EQ(built.captions(), (std::vector<std::string>{"Server\t\t", "Client\t\t"}));
  for (int i = 0; i < built.tabs()->children(); ++i) {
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
    PathMap paths;
    paths["/a"] = PathConfig{};
    const PathMap* routed = nullptr;
    Built built(args, paths, stub_later_pages(&routed));
    ASSERT_TRUE(built.window.ok());
    EXPECT_EQ(built.captions(), c.captions);
    if (c.config) {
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
    Built built(args, PathMap{}, {});
    auto* client = built.tabs()->child(1)->as_group()->child(0)->as_group()->child(0)->as_group();
    auto* row = client->child(0)->as_group();
    auto* input = dynamic_cast<Fl_Input*>(row->child(0));
    ASSERT_NE(input, nullptr);
    EXPECT_EQ(std::string(input->value()),
              "curl -i http://localhost:" + std::to_string(port.value_or(3001)) + "/");
  }
}

TEST(MainWindow, FailingPageShowsNoWindow) {
  EngineArgs args;
  args.config_path = "unreadable.toml";
  LaterPages later = stub_later_pages();
  Fl_Window* unshown = nullptr;
  later.config = [&](const std::string& path, std::shared_ptr<RestartSender>) -> Result<void> {
    unshown = Fl_Group::current()->window();
    return make_error("Failed to open file: " + path);
  };
  {
    Built built(args, PathMap{}, later);
    ASSERT_FALSE(built.window.ok());
    EXPECT_EQ(built.window.error(), "Failed to open file: unreadable.toml");
    EXPECT_EQ(Fl::first_window(), nullptr);
    ASSERT_NE(unshown, nullptr);
    EXPECT_FALSE(unshown->shown());
  }
  // Kept by the console while its log reader runs; gone with the run time here.
  delete unshown;
}

TEST(MainWindow, ErrorWindowSaysThePathsNeverCame) {
  Fl_Double_Window* window = build_error_window();
  EXPECT_EQ(window->w(), 640);
  EXPECT_EQ(window->h(), 400);
  EXPECT_EQ(window->label(), nullptr);
  EXPECT_TRUE(window->shown());
  ASSERT_EQ(window->children(), 1);
  auto* box = dynamic_cast<Fl_Box*>(window->child(0));
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(geometry(box), (Geometry{0, 0, 640, 400}));
  EXPECT_STREQ(box->label(), "failed to receive config url paths -\nreceiving on a closed channel");
  EXPECT_EQ(box->color(), FL_YELLOW);
  delete window;
}

}  // namespace
}  // namespace respondo::console
