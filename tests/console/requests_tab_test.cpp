// The Requests page: rows from the engine's records, filters, Pause, the bound, the detail of a
// request and its answer, and what its buttons make of it.
#include <gtest/gtest.h>

#include <FL/Fl_Double_Window.H>
#include <FL/Fl_Tabs.H>

#include <memory>
#include <string>

#include "console/app/tabs/client_tab.hpp"
#include "console/app/tabs/requests_tab.hpp"
#include "console_test_util.hpp"

namespace respondo::console {
namespace {

using testing::pump_until;
using testing::terminal_text;
using testing::TestRuntime;

// Drives the Requests page without an engine: hand-made records go into the process-wide feed, a
// refresh brings them into the table, and the tests read cells, labels and the detail text back.
// The feed outlives each test, so it is drained before a page is built; leftover records would
// shift every row index. Filters and buttons are worked by setting widget values and calling their
// callbacks. The fixed record makes the cells predictable: 1500 us reads as 1.5 ms and its body of
// 18 bytes as 18 B.
RequestRecord record(const std::string& method, const std::string& target, unsigned status,
                     const std::string& source = "path_rules") {
  RequestRecord r;
  r.time_us = 1'767'225'600'123'000;  // 2026-01-01 00:00:00.123 UTC
  r.duration_us = 1500;
  r.protocol = "HTTP/1.1";
  r.method = method;
  r.target = target;
  r.request_headers = {{"host", "127.0.0.1:3001"}, {"accept", "*/*"}};
  r.status = status;
  r.response_headers = {{"content-type", "application/json"}};
  r.response_body = "{\"a\":[1,2],\"b\":{}}";
  r.response_body_size = r.response_body.size();
  r.source = source;
  return r;
}

struct RequestsPage {
  Fl_Double_Window window{630, 440, "Respondesk"};
  RequestsTab tab;
  RequestsPage() {
    RequestFeed::shared().take();  // what earlier tests left
    tab = testing::build_in_frame(window, [] { return build_requests_tab(); });
  }
  void feed(RequestRecord r) {
    RequestFeed::shared().add(std::move(r));
    refresh_requests(tab);
  }
};

TEST(RequestsTab, RowsFiltersAndPause) {
  RequestsPage page;
  EXPECT_STREQ(page.tab.page->label(), "Requests\t\t");
  page.feed(record("GET", "/users?page=2", 200));
  page.feed(record("POST", "/users", 201));
  page.feed(record("GET", "/nope", 404, "not_found"));
  // A status of 0 is shown as a dash rather than as a number.
  page.feed(record("GET", "/broken", 0, "middleware"));
  ASSERT_EQ(shown_requests(page.tab), 4);
  EXPECT_EQ(request_cell(page.tab, 0, 0), "00:00:00.123");
  EXPECT_EQ(request_cell(page.tab, 0, 1), "GET");
  EXPECT_EQ(request_cell(page.tab, 0, 2), "/users?page=2");
  EXPECT_EQ(request_cell(page.tab, 0, 3), "200");
  EXPECT_EQ(request_cell(page.tab, 0, 4), "1.5 ms");
  EXPECT_EQ(request_cell(page.tab, 0, 5), "18 B");
  EXPECT_EQ(request_cell(page.tab, 3, 3), "-");

  struct Case {
    int status;
    const char* method;
    const char* path;
    int shown;
  };
  // The status number is the position in the filter's list, not the first digit of a status: 5
  // finds one row although no record has a 5xx status, and 4 finds none. The method matches in
  // either case, the path matches anywhere in the target, and filters that are set together must
  // all hold.
  for (const Case& c :
       {Case{1, "", "", 2}, Case{3, "", "", 1}, Case{5, "", "", 1}, Case{0, "get", "", 3},
        Case{0, "", "users", 2}, Case{1, "POST", "users", 1}, Case{4, "", "", 0}}) {
    page.tab.status_filter->value(c.status);
    page.tab.method_filter->value(c.method);
    page.tab.path_filter->value(c.path);
    // This one callback applies all three filters, so it runs after the three values are set.
    page.tab.path_filter->do_callback();
    EXPECT_EQ(shown_requests(page.tab), c.shown) << c.status << " " << c.method << " " << c.path;
  }
  // The counts under Pause start from all four rows, so the filters are cleared first.
  page.tab.status_filter->value(0);
  page.tab.method_filter->value("");
  page.tab.path_filter->value("");
  page.tab.path_filter->do_callback();

  // Paused: the table stays, the new ones are counted; Follow shows them.
  page.tab.pause->do_callback();
  EXPECT_STREQ(page.tab.pause->label(), "Follow");
  page.feed(record("GET", "/later", 200));
  page.feed(record("GET", "/later", 200));
  EXPECT_EQ(shown_requests(page.tab), 4);
  EXPECT_STREQ(page.tab.news->label(), "2 new");
  page.tab.pause->do_callback();
  EXPECT_EQ(shown_requests(page.tab), 6);
  EXPECT_STREQ(page.tab.news->label(), "");
}

// Under a burst the oldest go first: the page keeps the newest request_rows_limit.
TEST(RequestsTab, KeepsTheNewestRows) {
  RequestsPage page;
  // All records arrive before a single refresh, 50 more than the bound, so numbers 0 to 49 must
  // drop out and /50 becomes the first row.
  for (std::size_t i = 0; i < request_rows_limit + 50; ++i) {
    RequestFeed::shared().add(record("GET", "/" + std::to_string(i), 200));
  }
  refresh_requests(page.tab);
  EXPECT_EQ(kept_requests(page.tab), request_rows_limit);
  EXPECT_EQ(request_cell(page.tab, 0, 2), "/50");
  EXPECT_EQ(request_cell(page.tab, shown_requests(page.tab) - 1, 2),
            "/" + std::to_string(request_rows_limit + 49));
  // Large bodies: the rows together keep no more than the budget.
  for (int i = 0; i < 500; ++i) {
    auto big = record("GET", "/big/" + std::to_string(i), 200);
    big.response_body.assign(request_record_body_limit, 'x');
    RequestFeed::shared().add(std::move(big));
  }
  refresh_requests(page.tab);
  // The quotient is how many full-size bodies fit the budget. One row more or less is accepted, so
  // the test does not fix how the row at the edge is treated.
  const std::size_t budgeted = request_body_budget / request_record_body_limit;
  EXPECT_LE(kept_requests(page.tab), budgeted + 1);
  EXPECT_GE(kept_requests(page.tab), budgeted - 1);
  EXPECT_EQ(request_cell(page.tab, shown_requests(page.tab) - 1, 2), "/big/499");
}

TEST(RequestsTab, DetailShowsTheRequestAndTheAnswer) {
  RequestsPage page;
  auto r = record("POST", "/users", 201);
  r.request_body = "name=a";
  r.request_body_size = 6;
  page.feed(r);
  auto nope = record("GET", "/user", 404, "not_found");
  // Suggestions are appended to the source in the last column.
  nope.suggestions = {"/users"};
  page.feed(nope);
  EXPECT_EQ(request_cell(page.tab, 1, 6), "not_found (did you mean /users?)");
  // There is nothing to copy until a row is selected, so the button starts inactive.
  EXPECT_FALSE(page.tab.copy_curl->active());
  select_request(page.tab, 0);
  EXPECT_TRUE(page.tab.copy_curl->active());
  // The text buffer returns a malloc'ed copy that the caller must free, hence the string made from
  // it before the release.
  char* text = page.tab.detail->buffer()->text();
  const std::string detail = text;
  std::free(text);
  // The JSON answer is indented for reading, with the empty object left as {}, while the form body
  // of the request stays as sent.
  EXPECT_EQ(detail,
            "POST /users HTTP/1.1\nhost: 127.0.0.1:3001\naccept: */*\n\nname=a\n\n"
            "== 201  (1.5 ms, path_rules)\ncontent-type: application/json\n\n"
            "{\n  \"a\": [\n    1,\n    2\n  ],\n  \"b\": {}\n}\n");

  // Binary bodies as a hex preview, cut ones say so.
  EXPECT_EQ(body_preview(std::string("\x89PNG\0\x01", 6), 6, "image/png"),
            "(binary, 6 B; the first bytes:)\n0000  89 50 4e 47 00 01 " + std::string(30, ' ') +
                " .PNG..\n");
  // The second argument is the full size, of which the text may be only a part: 70000 / 1024 gives
  // the 68.4 KiB.
  EXPECT_EQ(body_preview("abc", 70000, "text/plain"), "abc\n(the first 3 B of 68.4 KiB)\n");
  EXPECT_EQ(body_preview("", 0, ""), "(no body)\n");
}

TEST(RequestsTab, CurlCommandAndRunAgainOnTheClientPage) {
  auto r = record("POST", "/users?x=1", 201);
  r.request_headers.push_back({"content-type", "application/x-www-form-urlencoded"});
  r.request_headers.push_back({"content-length", "9"});
  r.request_body = "name=a'b";
  // Host and content-length are left out, as curl works them out from the URL and the data. The
  // quote in a'b closes the shell string, stands escaped, and opens it again.
  EXPECT_EQ(curl_command(r, "http://127.0.0.1:3001"),
            "curl -sS -i -X 'POST' 'http://127.0.0.1:3001/users?x=1' -H 'accept: */*' "
            "-H 'content-type: application/x-www-form-urlencoded' --data-binary 'name=a'\\''b'");
  // Without a body, GET is curl's default, so no -X is written.
  EXPECT_EQ(curl_command(record("GET", "/", 200), "http://[::1]:8080"),
            "curl -sS -i 'http://[::1]:8080/' -H 'accept: */*'");

  // Run again: the Client page of the same window gets the command and runs it.
  RequestFeed::shared().take();
  // Declared before the window, so it is destroyed after the pages that use its executor.
  TestRuntime runtime;
  Fl_Double_Window window(630, 440);
  // Widgets made between begin() and end() join the open group, which puts both pages into the one
  // set of tabs that Run again switches.
  window.begin();
  auto* tabs = new Fl_Tabs(0, 0, 630, 440);
  const RequestsTab requests = build_requests_tab();
  const ClientTab client = build_client_tab(3001, runtime.executor());
  tabs->end();
  window.end();
  RequestFeed::shared().add(record("GET", "/", 200));
  refresh_requests(requests);
  select_request(requests, 0);
  requests.run_again->do_callback();
  EXPECT_EQ(tabs->value(), client.page);
  EXPECT_EQ(std::string(client.command->value()).rfind("curl -sS -i 'http://", 0), 0u)
      << client.command->value();
  // The command goes on after the callback has returned, so the UI loop is pumped until it ends
  // and the terminal is read only then.
  EXPECT_TRUE(pump_until([&] { return running_commands(client.page) == 0; }));
  EXPECT_NE(terminal_text(*client.terminal).find("== "), std::string::npos);
}

}  // namespace
}  // namespace respondo::console
