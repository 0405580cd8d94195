// The Requests page: one row per answered request (time, method, path, status coloured by its
// class, duration, size, source), from the engine's records, never from the log's text. A
// click on a row shows the request and the answer; Copy as curl, Run again (on the Client page)
// and Copy body act on it. Filters by status class, method and path; Pause keeps the table
// still and counts what came meanwhile. At most request_rows_limit rows, the oldest go first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <FL/Fl_Box.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Choice.H>
#include <FL/Fl_Input.H>
#include <FL/Fl_Table_Row.H>
#include <FL/Fl_Text_Display.H>

#include "console/app/widgets/flex.hpp"
#include "engine/lib/request_events.hpp"

namespace respondo::console {

inline constexpr std::size_t request_rows_limit = 10'000;
// The bodies kept, together, in the feed and in the page each: past it the oldest rows go too.
inline constexpr std::size_t request_body_budget = std::size_t{24} << 20;

// The bytes a record's bodies take.
inline std::size_t body_bytes(const RequestRecord& record) {
  return record.request_body.size() + record.response_body.size();
}

// Between the engine's connection threads and the page: bounded, the oldest records dropped
// first, so that the engine never waits for the window.
class RequestFeed {
 public:
  static RequestFeed& shared();
  // Any thread.
  void add(RequestRecord record);
  // The UI thread: every record since the last take, oldest first.
  std::vector<RequestRecord> take();

 private:
  std::mutex mutex_;
  std::deque<RequestRecord> pending_;
  std::size_t pending_bytes_ = 0;
};

// Has the engine report its answers to RequestFeed::shared(); before the first engine starts.
void feed_requests_to_the_window();

struct RequestsTab {
  Flex* page;
  Fl_Choice* status_filter;  // All, 2xx, 3xx, 4xx, 5xx, no answer
  Fl_Input* method_filter;
  Fl_Input* path_filter;
  Fl_Button* pause;
  Fl_Box* news;  // "N new" while paused
  Fl_Table_Row* table;
  Fl_Text_Display* detail;
  Fl_Button* copy_curl;
  Fl_Button* run_again;
  Fl_Button* copy_body;
};

RequestsTab build_requests_tab();

// Takes what the feed holds now into the page (a timer does it a few times a second).
void refresh_requests(const RequestsTab& tab);
// The rows shown (after the filters) and the records kept.
int shown_requests(const RequestsTab& tab);
std::size_t kept_requests(const RequestsTab& tab);
// Shows the row's request and answer, as a click does.
void select_request(const RequestsTab& tab, int row);
// A cell's text, as drawn.
std::string request_cell(const RequestsTab& tab, int row, int column);

// The request as a curl command against `base_url` ("http://127.0.0.1:3001").
std::string curl_command(const RequestRecord& record, const std::string& base_url);
// A body as the detail shows it: JSON indented, text as it is, anything else as a hex preview
// with its size.
std::string body_preview(std::string_view body, std::size_t full_size, std::string_view type);
// "GET /a 200 ..." for the detail pane.
std::string request_detail(const RequestRecord& record);

}  // namespace respondo::console
