/*
 * Builds the Routing page from hand-made routes and checks what its rows show, how they are
 * ordered and laid out, and what their Open buttons start. Routes reach the page in two ways: as
 * the list it is built from, and later through events reported to the shared engine status, which
 * must be pumped or delivered before the rows change. The text helpers are also called directly,
 * so the full rule can be compared with the shorter text in the cells. The test that starts a
 * process puts a script first on PATH and polls for the files it leaves.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <FL/Fl_Double_Window.H>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "console/app/engine_status.hpp"
#include "console/app/tabs/routing_view.hpp"
#include "console_test_util.hpp"

namespace respondo::console {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::temp_dir;
using namespace std::chrono_literals;
using testing::build_in_frame;
using testing::Geometry;
using testing::geometry;
using testing::pump_until;

// Polls every 20 ms for up to 20 s and does not run the UI loop. It suits what another process
// brings about, such as a file appearing; a change that needs the UI thread would not arrive while
// this sleeps, and pump_until is used for those.
template <class Check>
bool eventually(Check check) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!check()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// By path, in no order (the page orders its rows itself).
using RouteMap = std::unordered_map<std::string, Route>;

// The map's key replaces whatever path the route carries, so tests can leave url_path unset. The
// order of the result is unspecified, which makes the page's own sorting part of what is tested.
Routes routes_of(const RouteMap& map) {
  Routes routes;
  for (const auto& [url_path, route] : map) {
    routes.push_back(route);
    routes.back().url_path = url_path;
  }
  return routes;
}

// An absent src or text differs from an empty one: a text of "" still counts as an answer, while
// nullopt means there is none.
Route rule(std::uint16_t code, std::optional<std::string> src, std::optional<std::string> text) {
  Route config;
  config.code = code;
  config.src = std::move(src);
  config.text = std::move(text);
  return config;
}

// The window comes first because the constructor builds the view inside it. The view only points
// at widgets that the window deletes with its other children, so it must not be used after the
// page is gone.
struct RoutingPage {
  Fl_Double_Window window{630, 440, "Respondesk"};
  RoutingView view;
  explicit RoutingPage(const RouteMap& paths) {
    view = build_in_frame(window, [&] { return build_routing_view(routes_of(paths)); });
  }
};

TEST(RoutingView, RowsInByteOrderWithTheirKinds) {
  RouteMap paths;
  paths["/b"] = rule(418, std::nullopt, std::nullopt);
  paths["/a"] = rule(200, "data/x y.json", std::nullopt);
  paths["/a/c"] = rule(201, std::nullopt, "{\"made\":true}");
  paths["/e"] = rule(204, "", std::nullopt);  // an empty file name is no file
  paths["/d"] = rule(200, std::nullopt, "");  // an empty text is still a text
  paths["/Z"] = rule(200, std::nullopt, "upper");
  paths["/\xc3\xa9"] = rule(200, std::nullopt, "accent");
  paths["/login"] = rule(200, "login.json", std::nullopt);
  paths["/login"].headers = std::vector<std::string>{"cookie_1", "cors"};
  paths["/login"].wait_more = 500;

  struct Row {
    const char* path;
    const char* answer;
    const char* headers;
    const char* timing;
    Fl_Color text_colour;
    bool button;
  };
  // The default colour is read from a throwaway widget, so the test follows the toolkit's default
  // instead of fixing a value.
  const Fl_Color plain = Fl_Output(0, 0, 0, 0).textcolor();
  // Byte order puts Z (5a) before a (61), and the accented path (c3 a9 in UTF-8) after all ASCII
  // ones. A comparison of signed chars would put that one first.
  const std::vector<Row> expected = {
      {"/Z", "text upper", "", "", plain, false},
      {"/a", "file data/x y.json", "", "", FL_BLUE, true},
      {"/a/c", "text {\"made\":true}", "", "", plain, false},
      {"/b", "status only", "", "", plain, false},
      {"/d", "text ", "", "", plain, false},
      {"/e", "status only", "", "", plain, false},
      {"/login", "file login.json", "cookie_1 cors", "+500 ms", FL_BLUE, true},
      {"/\xc3\xa9", "text accent", "", "", plain, false},
  };

  RoutingPage page(paths);
  const RoutingView& view = page.view;
  // The column titles above the rows, as wide as their cells.
  ASSERT_EQ(view.header->children(), 7);
  EXPECT_STREQ(view.header->child(1)->label(), "Path");
  // These sizes are asserted, not just expected, because the loop indexes rows and children by the
  // same number and would run past the end.
  ASSERT_EQ(view.rows.size(), expected.size());
  ASSERT_EQ(view.list->children(), static_cast<int>(expected.size()));
  EXPECT_FALSE(view.empty->visible());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].path);
    const RouteRow& row = view.rows[i];
    // The vector of rows and the children of the list must keep the same order.
    EXPECT_EQ(view.list->child(static_cast<int>(i)), row.row);
    EXPECT_EQ(row.row->type(), Flex::ROW);
    ASSERT_EQ(row.row->children(), 7);
    EXPECT_EQ(row.row->child(0), row.method);
    EXPECT_EQ(row.row->child(1), row.path);
    EXPECT_EQ(row.row->child(2), row.rule);
    EXPECT_STREQ(row.method->value(), "any");
    EXPECT_STREQ(row.path->value(), expected[i].path);
    EXPECT_STREQ(row.rule->value(), expected[i].answer);
    EXPECT_STREQ(row.headers->value(), expected[i].headers);
    EXPECT_STREQ(row.timing->value(), expected[i].timing);
    EXPECT_EQ(row.rule->textcolor(), expected[i].text_colour);
    EXPECT_EQ(std::string(row.status->value()), std::to_string(paths[expected[i].path].code));
    // The titles lie outside the scrolled list and are laid out apart from the rows, so each
    // column is compared by position and width.
    for (int c = 0; c < 7; ++c) {
      EXPECT_EQ(row.row->child(c)->x(), view.header->child(c)->x()) << c;
      EXPECT_EQ(row.row->child(c)->w(), view.header->child(c)->w()) << c;
    }
    EXPECT_EQ(row.row->x() + row.row->w(), 630);
    // A row without a file still has seven children, which keeps the last column's width; only its
    // button pointer is null.
    if (expected[i].button) {
      ASSERT_NE(row.open_button, nullptr);
      EXPECT_EQ(row.row->child(6), row.open_button);
      EXPECT_STREQ(row.open_button->label(), "Open");
    } else {
      EXPECT_EQ(row.open_button, nullptr);
    }
  }
}

// A collection's paths show their methods, the collection and its seed, which opens.
TEST(RoutingView, CollectionPathsShowTheirMethodsAndSeed) {
  const auto collection = [](std::string url_path, std::string methods,
                             std::optional<std::string> seed) {
    Route route;
    route.url_path = std::move(url_path);
    route.method = std::move(methods);
    route.collection = "users";
    route.src = std::move(seed);
    return route;
  };
  // Given out of order on purpose: the page sorts by path, so routes[2] becomes rows[0] and
  // routes[0] becomes rows[2]. The checks on routes at the end use the order written here.
  Routes routes = {collection("/api/users/{id}", "GET, PUT, PATCH, DELETE", "data/users.json"),
                   collection("/api/users", "GET, POST", "data/users.json"),
                   collection("/api/tokens", "GET, POST", std::nullopt)};
  routes[2].collection = "tokens";
  Fl_Double_Window window{630, 440, "Respondesk"};
  RoutingView view = build_in_frame(window, [&] { return build_routing_view(routes); });
  ASSERT_EQ(view.rows.size(), 3u);
  EXPECT_STREQ(view.rows[0].path->value(), "/api/tokens");
  EXPECT_STREQ(view.rows[0].method->value(), "GET, POST");
  EXPECT_STREQ(view.rows[0].rule->value(), "collection tokens");
  // A collection shows no status, as its cell stays empty.
  EXPECT_STREQ(view.rows[0].status->value(), "");
  EXPECT_EQ(view.rows[0].open_button, nullptr);
  EXPECT_STREQ(view.rows[1].path->value(), "/api/users");
  EXPECT_STREQ(view.rows[1].rule->value(), "collection users, seed data/users.json");
  EXPECT_NE(view.rows[1].open_button, nullptr);
  EXPECT_STREQ(view.rows[2].path->value(), "/api/users/{id}");
  EXPECT_STREQ(view.rows[2].method->value(), "GET, PUT, PATCH, DELETE");
  EXPECT_STREQ(view.rows[2].rule->value(), "collection users, seed data/users.json");
  EXPECT_EQ(rule_text(routes[1]), "GET, POST [collection] users  seed: data/users.json");
  // The {id} belongs to the path and does not occur in the seed's name, so the seed itself is
  // opened.
  EXPECT_EQ(open_target(routes[0]), "data/users.json");
}

// One row per method of a table, beside the path as written; templates and faults show too.
TEST(RoutingView, MethodTablesTemplatesAndFaults) {
  Routes routes;
  const auto add = [&](const char* path, const char* method, Route route) {
    route.url_path = path;
    route.method = method;
    routes.push_back(std::move(route));
  };
  Route deleted = rule(204, std::nullopt, std::nullopt);
  deleted.fault = "reset";
  // A rate of 0.25 is shown as 25%. The other fault below keeps the default rate and is shown
  // without a percentage.
  deleted.fault_rate = 0.25;
  add("/users/{id}", "DELETE", deleted);
  add("/users/{id}", "GET", rule(200, "data/users/{id}.json", std::nullopt));
  Route jittery = rule(503, std::nullopt, std::nullopt);
  jittery.wait_jitter = 40;
  jittery.fault = "partial";
  add("/files/*", "", jittery);
  add("/users/{id}", "*", rule(405, std::nullopt, std::nullopt));

  Fl_Double_Window window{630, 440, "Respondesk"};
  const RoutingView view = build_in_frame(window, [&] { return build_routing_view(routes); });
  std::vector<std::string> shown;
  for (const RouteRow& row : view.rows) {
    shown.push_back(std::string(row.method->value()) + " | " + row.path->value() + " | " +
                    row.rule->value() + " | " + row.status->value() + " | " + row.timing->value());
  }
  // Rows sort by path, then by method in byte order, so * (2a) comes before DELETE and GET. An
  // empty method reads "any", while a written * stays as it is.
  EXPECT_EQ(shown, (std::vector<std::string>{
                       "any | /files/* | status only | 503 | jitter 0..40 ms, partial",
                       "* | /users/{id} | status only | 405 | ",
                       "DELETE | /users/{id} | status only | 204 | reset 25%",
                       "GET | /users/{id} | file data/users/{id}.json | 200 | ",
                   }));
  // The whole rule on hovering any cell.
  EXPECT_STREQ(view.rows[2].timing->tooltip(),
               "/users/{id}  DELETE [http status] 204  fault: reset 25%");
  EXPECT_NE(view.rows[3].open_button, nullptr);
}

// Templated rules, sequences and scenarios are marked.
TEST(RoutingView, DynamicAnswersAreMarked) {
  Routes routes;
  Route templated = rule(200, "data/user.json", std::nullopt);
  templated.url_path = "/a";
  templated.templated = true;
  Route sequence = rule(200, std::nullopt, std::nullopt);
  sequence.url_path = "/b";
  sequence.sequence = 3;
  // A copy that differs only in its path and the cycle flag, so the two texts show what the flag
  // alone changes: start over, or stay at the last answer.
  Route cycle = sequence;
  cycle.url_path = "/c";
  cycle.sequence_cycle = true;
  Route scenario = rule(204, std::nullopt, std::nullopt);
  scenario.url_path = "/d";
  scenario.method = "POST";
  scenario.scenario = "checkout";
  scenario.to_state = "paid";
  routes = {templated, sequence, cycle, scenario};
  Fl_Double_Window window{630, 440, "Respondesk"};
  const RoutingView view = build_in_frame(window, [&] { return build_routing_view(routes); });
  std::vector<std::string> shown;
  for (const Route& route : routes) shown.push_back(rule_text(route));
  EXPECT_EQ(shown, (std::vector<std::string>{
                       "[file] 200 data/user.json  template",
                       "[http status] 200  sequence: 3 (then the last)",
                       "[http status] 200  sequence: 3 (cycle)",
                       "POST [http status] 204  scenario: checkout -> paid",
                   }));
  // The cells leave out the method and the status, which have columns of their own, but end with
  // the same marks as the full rule.
  std::vector<std::string> cells;
  for (const RouteRow& row : view.rows) cells.push_back(row.rule->value());
  EXPECT_EQ(cells, (std::vector<std::string>{
                       "file data/user.json  template",
                       "status only  sequence: 3 (then the last)",
                       "status only  sequence: 3 (cycle)",
                       "status only  scenario: checkout -> paid",
                   }));
}

TEST(RoutingView, OperationsOfTheDescriptionWithTheirSource) {
  Routes routes;
  Route operation;
  operation.url_path = "/v1/pets/{petId}";
  operation.method = "GET";
  operation.source = "openapi api.yaml showPet";
  routes.push_back(operation);
  // The same object is changed and pushed again; the list holds copies, so the GET entry keeps its
  // default code, shown as 200.
  operation.method = "DELETE";
  operation.code = 204;
  operation.source = "openapi api.yaml";
  routes.push_back(operation);

  Fl_Double_Window window{630, 440, "Respondesk"};
  const RoutingView view = build_in_frame(window, [&] { return build_routing_view(routes); });
  std::vector<std::string> shown;
  for (const RouteRow& row : view.rows) {
    shown.push_back(std::string(row.path->value()) + " | " + row.method->value() + " | " +
                    row.rule->value() + " | " + row.status->value());
  }
  EXPECT_EQ(shown, (std::vector<std::string>{
                       "/v1/pets/{petId} | DELETE | openapi api.yaml | 204",
                       "/v1/pets/{petId} | GET | openapi api.yaml showPet | 200",
                   }));
  // The full rule turns the first word of the source into the tag and sets the rest after the
  // status, whereas the cell shows the source unchanged.
  EXPECT_EQ(rule_text(routes[0]), "GET [openapi] 200 api.yaml showPet");
  EXPECT_EQ(view.rows[0].open_button, nullptr);
}

// A template's file name with the path's captures is no file: its button opens their folder.
TEST(RoutingView, OpenButtonOfATemplateOpensTheFolderOfItsFiles) {
  struct Case {
    const char* path;
    const char* src;
    const char* opened;
  };
  // The name is cut at the last slash before its first capture: data/u{id}/x.json gives data, not
  // data/u. With no slash before the capture, as in {id}.json, the current folder is opened.
  const Case cases[] = {
      {"/users/{id}", "data/users/{id}.json", "data/users"},
      {"/files/*", "data/static/{*}", "data/static"},
      {"/a/{x}/b/{y}", "data/{y}/{x}.json", "data"},
      {"/u/{id}", "{id}.json", "."},
      {"/u/{id}", "/srv/{id}.json", "/srv"},
      {"/u/{id}", "data/u{id}/x.json", "data"},
      // Braces that are no capture of the path name a file as they stand.
      {"/u/{id}", "data/{other}.json", "data/{other}.json"},
      {"/exact", "data/{id}.json", "data/{id}.json"},
  };
  for (const Case& c : cases) {
    Route route = rule(200, c.src, std::nullopt);
    route.url_path = c.path;
    EXPECT_EQ(open_target(route), c.opened) << c.path << " " << c.src;
  }
}

// Every restart reads the file again: the page follows what the new engine answers.
TEST(RoutingView, ShowsThePathsOfTheLatestStart) {
  RouteMap first;
  first["/old"] = rule(200, std::nullopt, "x");
  RoutingPage page(first);
  RouteMap second;
  second["/new"] = rule(201, std::nullopt, "made");
  second["/other"] = rule(410, std::nullopt, std::nullopt);
  auto& status = EngineStatus::shared();
  // A restart begins with an event that carries no routes; the new paths come with the listening
  // event after it.
  status.report({EngineState::restarting, {}, 0, {}, {}});
  status.report({EngineState::listening, "http://127.0.0.1:1", 1, {}, routes_of(second)});
  // Reads the list's live children, not page.view.rows, which was filled when the page was built.
  // Children 1 and 2 are the path and the rule.
  auto rules = [&] {
    std::vector<std::string> shown;
    for (int i = 0; i < page.view.list->children(); ++i) {
      auto* row = page.view.list->child(i)->as_group();
      shown.push_back(static_cast<Fl_Output*>(row->child(1))->value() + std::string(" ") +
                      static_cast<Fl_Output*>(row->child(2))->value());
    }
    return shown;
  };
  // The page starts with one row, so a count of two shows that the new routes have arrived.
  ASSERT_TRUE(pump_until([&] { return page.view.list->children() == 2; }));
  EXPECT_EQ(rules(), (std::vector<std::string>{"/new text made", "/other status only"}));
  // A start or a reload that fails changes nothing; one without paths empties the page.
  EngineEvent failed_reload{EngineState::listening, "http://127.0.0.1:1", 1, "bad", {}};
  // This event is listening and without routes, just like the last one below, yet the rows must
  // stay. The marks of a failed reload make the difference, not the empty list.
  failed_reload.reload_time = "10:00:00";
  failed_reload.reload_failed = true;
  status.report(failed_reload);
  // Delivered directly, because the expected result is no change and pump_until would have nothing
  // to wait for.
  status.deliver();
  EXPECT_EQ(page.view.list->children(), 2);
  status.report({EngineState::stopped, {}, 0, "boom", {}});
  status.report({EngineState::listening, "http://127.0.0.1:1", 1, {}, {}});
  ASSERT_TRUE(pump_until([&] { return page.view.list->children() == 0; }));
  EXPECT_TRUE(page.view.empty->visible()) << "says why the table is empty";
}

// Rows keep their height; many of them scroll. Without rules the page says why.
TEST(RoutingView, RowsKeepTheirHeightAndScrollWhenMany) {
  {
    // Each case has a block of its own, so its window is destroyed before the next one is built.
    RouteMap paths;
    for (const char* p : {"/1", "/2", "/3"}) paths[p] = rule(200, std::nullopt, "x");
    RoutingPage page(paths);
    const RoutingView& view = page.view;
    EXPECT_STREQ(view.page->label(), "Routing\t\t");
    EXPECT_EQ(view.page->type(), Flex::ROW);
    EXPECT_EQ(view.page->gap(), 5);
    EXPECT_EQ(view.list->parent(), view.scroll);
    EXPECT_EQ(geometry(view.header), (Geometry{0, 30, 630, route_row_height}));
    EXPECT_EQ(geometry(view.scroll), (Geometry{0, 60, 630, 380}));
    EXPECT_EQ(geometry(view.rows[0].row), (Geometry{0, 60, 630, route_row_height}));
    // Rows are 28 high with a gap of 2, so the third starts at 60 + 2 * 30 = 120.
    EXPECT_EQ(geometry(view.rows[2].row), (Geometry{0, 120, 630, route_row_height}));
  }
  {
    RouteMap paths;
    for (int i = 0; i < 50; ++i) paths["/" + std::to_string(100 + i)] = rule(200, "f.json", {});
    RoutingPage page(paths);
    const RoutingView& view = page.view;
    const int bar = Fl::scrollbar_size();
    // Fifty rows need 50 * 28 + 49 * 2 = 1498, far more than the 380 of the scroll area. The
    // scrollbar then takes its width from the list, and the Open buttons must end before it.
    EXPECT_EQ(geometry(view.list), (Geometry{0, 60, 630 - bar, 50 * 28 + 49 * 2}));
    for (const RouteRow& row : view.rows) EXPECT_EQ(row.row->h(), route_row_height);
    EXPECT_EQ(view.rows.back().open_button->x() + view.rows.back().open_button->w(), 630 - bar);
  }
  {
    RoutingPage page(RouteMap{});
    EXPECT_TRUE(page.view.rows.empty());
    EXPECT_EQ(page.view.list->children(), 0);
    EXPECT_TRUE(page.view.empty->visible());
    EXPECT_STREQ(page.view.empty->label(), no_rules_text);
  }
}

TEST(RoutingView, OpenerGetsThePathAsOneArgument) {
  // Single quotes keep $, backticks and double quotes literal for the shell. A quote inside the
  // name closes the string, stands escaped, and opens it again. A leading dash gets ./ in front,
  // or the opener would read the name as an option.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"data/it's a; b.json", "'data/it'\\''s a; b.json'"},
      {"$(touch injected) `x` \"q\".json", "'$(touch injected) `x` \"q\".json'"},
      {"-rf.json", "'./-rf.json'"},
      {"/abs/p.csv", "'/abs/p.csv'"},
  };
  for (const auto& [path, quoted] : cases) {
    EXPECT_EQ(opener_command(path), "xdg-open " + quoted) << path;
  }
}

// A stand-in for the desktop opener, first on PATH: records its arguments, one per line after
// their count, then waits until the test lets it go.
struct FakeOpener {
  fs::path dir = temp_dir("opener");
  // Taken before the constructor's body changes PATH, so the destructor can put the old value
  // back.
  std::string saved_path = std::getenv("PATH");
  FakeOpener() {
    const auto script = dir / "xdg-open";
    // The arguments are written to args.tmp and renamed, so a test that sees args never reads half
    // of it. The count on the first line tells one name with spaces from several arguments. The
    // script first enters its own folder, which lets it use plain names for its files.
    std::ofstream(script) << "#!/bin/sh\n"
                             "cd \"$(dirname \"$0\")\"\n"
                             "{ echo \"$#\"; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } "
                             "> args.tmp && mv args.tmp args\n"
                             "while [ ! -e release ]; do sleep 0.02; done\n"
                             "touch done\n";
    // The temporary stream has closed the script by now. It needs the execute bit to be run by
    // name through PATH.
    fs::permissions(script, fs::perms::owner_all);
    ::setenv("PATH", (dir.string() + ":" + saved_path).c_str(), 1);
  }
  ~FakeOpener() {
    std::ofstream(dir / "release");
    // The folder may go only after the script has written its last file there. If the opener was
    // never started, done does not appear and this waits out the full 20 s.
    eventually([&] { return fs::exists(dir / "done"); });
    ::setenv("PATH", saved_path.c_str(), 1);
    fs::remove_all(dir);
  }
};

TEST(RoutingView, OpenButtonRunsTheOpenerOnTheExactFileWithoutWaitingForIt) {
  // The name holds a quote, spaces, a semicolon and a command substitution; a shell that
  // interpreted it would split it or create a file named injected.
  const std::string src = "data/it's a; b $(touch injected).json";
  // Must exist before the button is pressed, since its constructor puts the script on PATH.
  // Declared before the page, it is also cleaned up after it.
  FakeOpener opener;
  RouteMap paths;
  paths["/a"] = rule(200, src, std::nullopt);
  RoutingPage page(paths);
  ASSERT_NE(page.view.rows[0].open_button, nullptr);
  // The script loops until release exists, and only the opener's destructor writes that file, so a
  // callback that waited for the opener would hang here.
  page.view.rows[0].open_button->do_callback();
  // Back on the UI thread while the opener still runs.
  EXPECT_FALSE(fs::exists(opener.dir / "done"));
  ASSERT_TRUE(eventually([&] { return fs::exists(opener.dir / "args"); }));
  // A count of 1 and the unchanged name show that the whole path arrived as a single argument.
  EXPECT_EQ(read_file(opener.dir / "args"), "1\n" + src + "\n");
  // A substitution would leave its file in the folder where the shell runs, so both the script's
  // folder and the test's own are checked.
  EXPECT_FALSE(fs::exists(opener.dir / "injected"));
  EXPECT_FALSE(fs::exists("injected"));
}

}  // namespace
}  // namespace respondo::console
